// The lowering of types, variables and expressions, seen in the IR it
// builds: programs are parsed and checked for real, and the statements of one
// function are lowered by a small driver of the test's own (declarations,
// expression statements, returns), so that the trees are the checker's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "opt/lower.h"
#include "opt/lower_facts.h"
#include "x64/x64_ir_emit.h"
#include "x64_expr_fixture.h"

namespace {

// Parses and checks a program, then lowers one function of it into f, all in the constructor; a
// test then reads f, last and the variables. Members are destroyed in reverse after the destructor
// has freed f, so program, which owns the trees fn points into, has to stay the first member.
struct Lowered {
    x64expr::Program program;
    LowerFacts facts{};
    IrFunc f{};
    Decl* fn = nullptr;
    // What the latest expression statement or return gave; a var statement leaves it alone. For a
    // str, first is the pointer and second the length.
    LowerResult last = lower_none();

    // Lowers the body of function `name` of the program text.
    Lowered(const std::string& text, const char* name = "f", uint32_t target = 0) : program(text, target, true) {
        // A report marks the test failed but does not stop it, so the lowering below still runs on
        // whatever was parsed.
        EXPECT_TRUE(program.reports.empty()) << (program.reports.empty() ? "" : program.reports[0]);
        fn = program.function(name);
        lower_forget_program();
        x64_lower_facts(&program.gen, &facts);
        ir_func_init(&f, &facts, fn);
        f.cur_block = ir_new_block(&f);
        // Without a function of that name the object ends up with its facts filled and one empty
        // block. The refusal test asks for "none" to get exactly that.
        if (!fn) return;
        // Must come before any variable is declared: lower_declare_var gives a name noted here a
        // frame home instead of a register one.
        lower_scan_stmt_addr_taken(&f, fn->body);
        for (uint64_t i = 0; i < fn->param_count; i++) {
            IrVar* var = lower_declare_var(&f, fn->params[i].name, fn->params[i].type);
            // Only a parameter held in a single value gets a defining instruction. Pairs and frame
            // homes get none, so def() returns null for the values of a str parameter.
            if (var && var->kind == IR_VAR_VALUE) {
                // A parameter arrives as some value; its home is what counts.
                IrInst* inst = ir_append(f.blocks, f.cur_block, IR_LOAD);
                inst->dst = var->first_value;
                inst->flags = IRF_PARAM;
                inst->imm = (int64_t)i;
            }
        }
        // Statements run in one straight sequence, and a return does not end it: later statements
        // would be lowered too and would replace last.
        for (uint64_t i = 0; fn->body && i < fn->body->stmt_count; i++) statement(fn->body->stmts[i]);
    }
    ~Lowered() { ir_func_free(&f); }

    void statement(Stmt* s) {
        switch (s->kind) {
        case STMT_VAR: {
            // With no written type the checked type of the initializer is used, so a var statement
            // needs at least one of the two.
            TypeRef* type = s->decl_type && s->decl_type->kind != TYPE_INFERRED ? s->decl_type : s->init->type;
            // The initializer is lowered before the name is declared, so in "var x = x + 1" the x
            // on the right is still the earlier one.
            LowerResult value = s->init ? lower_expr(&f, s->init) : lower_none();
            IrVar* var = lower_declare_var(&f, s->name, type);
            if (var) lower_write_var(&f, var, value);
            break;
        }
        case STMT_EXPR: last = lower_expr(&f, s->expr); break;
        // A return is lowered as its value alone. The driver adds no return instruction, so tests
        // that count opcodes see just the expression's.
        case STMT_RETURN: last = lower_expr(&f, s->value); break;
        default: break;   // the tests that hold other statements lower them themselves
        }
    }

    // Collects in order of block index and then position, which need not be the order
    // ir_order_blocks would choose. The pointers lead into the blocks' own arrays, so collect them
    // once lowering is done.
    std::vector<IrInst*> insts(uint8_t op) {
        std::vector<IrInst*> out;
        for (int32_t b = 0; b < f.block_count; b++)
            for (int32_t i = 0; i < f.blocks[b].inst_count; i++)
                if (f.blocks[b].insts[i].op == op) out.push_back(&f.blocks[b].insts[i]);
        return out;
    }
    // A count other than one fails the test without ending it. The first match is still returned,
    // or null when there is none, so callers assert the pointer before reading it.
    IrInst* only(uint8_t op) {
        std::vector<IrInst*> all = insts(op);
        EXPECT_EQ(all.size(), 1u) << "opcode " << (int)op;
        return all.empty() ? nullptr : all[0];
    }
    // The constant a value holds through imm and widening ext; -999 for none.
    int64_t constant(int32_t v) {
        // A value without a defining instruction, such as a word of a str parameter, ends as -999
        // too. Extensions are looked through without being applied, so the answer is the literal
        // before any narrowing.
        IrInst* inst = def(v);
        while (inst && inst->op == IR_EXT) inst = def(inst->a);
        return inst && inst->op == IR_IMM ? inst->imm : -999;
    }
    // The instruction that defines value v.
    IrInst* def(int32_t v) {
        // The first definition in block order wins. A variable's value can be written in several
        // places, and then this shows just one of them.
        for (int32_t b = 0; b < f.block_count; b++)
            for (int32_t i = 0; i < f.blocks[b].inst_count; i++)
                if (f.blocks[b].insts[i].dst == v) return &f.blocks[b].insts[i];
        return nullptr;
    }
};

// One parameter per kind of type, matched by position with the rows of want: the ninth parameter,
// s: str, goes with the ninth row, the first with two set.
TEST(OptLowerTypes, ClassifiesEachKindOfType) {
    Lowered l("struct P\n  x: i32\n  y: f64\nendstruct\nenum C\n  red, green\nendenum\n"
              "fn f(a: i8, b: u16, c: i32, d: u64, e: usize, g: bool, h: f32, k: f64, s: str, t: []i32, "
              "p: *P, q: P, r: [4]u8, w: C, z: fn(i32): i32)\nendfn\n");
    ASSERT_NE(l.fn, nullptr);
    // cls is 0 for what lives in integer registers and 1 for floats. Structs and arrays count as
    // 64 bits wide with agg set, and str and slices as 64 bits with two set, for pointer and
    // length.
    struct Row {
        int cls, width, is_signed, fwidth, two, agg;
    } want[] = {{0, 8, 1, 0, 0, 0},  {0, 16, 0, 0, 0, 0}, {0, 32, 1, 0, 0, 0}, {0, 64, 0, 0, 0, 0},
                {0, 64, 0, 0, 0, 0}, {0, 8, 0, 0, 0, 0},  {1, 0, 0, 32, 0, 0}, {1, 0, 0, 64, 0, 0},
                {0, 64, 0, 0, 1, 0}, {0, 64, 0, 0, 1, 0}, {0, 64, 0, 0, 0, 0}, {0, 64, 0, 0, 0, 1},
                {0, 64, 0, 0, 0, 1}, {0, 32, 1, 0, 0, 0}, {0, 64, 0, 0, 0, 0}};
    // The loop indexes both lists with one counter, so a parameter added without its row must stop
    // the test here.
    ASSERT_EQ(l.fn->param_count, sizeof want / sizeof want[0]);
    for (uint64_t i = 0; i < l.fn->param_count; i++) {
        IrTypeClass c = lower_classify_type(&l.facts, l.fn->params[i].type);
        SCOPED_TRACE(l.fn->params[i].name);
        EXPECT_TRUE(c.supported);
        EXPECT_EQ(c.cls, want[i].cls);
        EXPECT_EQ(c.int_width, want[i].width);
        EXPECT_EQ(c.is_signed, want[i].is_signed);
        EXPECT_EQ(c.float_width, want[i].fwidth);
        EXPECT_EQ(c.two_word, want[i].two);
        EXPECT_EQ(c.aggregate, want[i].agg);
    }
    EXPECT_TRUE(lower_signature_ok(&l.facts, l.fn));
    // A named type the program never declares is unsupported, and so is a null type: both get an
    // answer with supported false.
    TypeRef empty = {};
    empty.kind = TYPE_NAMED;
    empty.name = (char*)"E";
    EXPECT_FALSE(lower_classify_type(&l.facts, &empty).supported);
    EXPECT_FALSE(lower_classify_type(&l.facts, nullptr).supported);
}

TEST(OptLowerVars, RegisterAndFrameHomes) {
    // s lives in two values; t has its address taken and gets 16 bytes.
    Lowered l("fn f(s: str, t: str): i64\n  var q = &t\n  var n: i32 = 1\n  var m: i64 = 2\n  return q as i64 + n as i64 + m\nendfn\n");
    IrVar* s = lower_find_var(&l.f, "s");
    IrVar* t = lower_find_var(&l.f, "t");
    IrVar* n = lower_find_var(&l.f, "n");
    ASSERT_TRUE(s && t && n);
    // A str whose address is never taken is a pair: one value for the pointer and one for the
    // length, both marked as variables.
    EXPECT_EQ(s->kind, IR_VAR_PAIR);
    EXPECT_TRUE(l.f.values[s->first_value].is_var && l.f.values[s->second_value].is_var);
    EXPECT_EQ(t->kind, IR_VAR_FRAME);
    // Two words of 8 bytes make 16, and t is the only variable in the frame, so it starts 16 below
    // the frame base.
    EXPECT_EQ(t->frame_off, -16);
    // The mark is for signed integers narrower than 64 bits: n is an i32 and has it, m is an i64
    // and does not.
    EXPECT_TRUE(l.f.values[n->first_value].narrow_signed);
    EXPECT_FALSE(l.f.values[lower_find_var(&l.f, "m")->first_value].narrow_signed);
    EXPECT_FALSE(l.f.failed) << l.f.reason;
}

// Variables form a stack: adding one takes slot var_count, and setting var_count back closes a
// scope. Entries above the count stay in memory, so the steps below check that lookups never
// return such a dead entry.
TEST(OptLowerVars, LookupsFollowScopesAndInlinedBodies) {
    Lowered l("fn f()\nendfn\n");
    TypeRef* i64 = type_named("i64", 0, 0);
    IrVar* outer = lower_add_var(&l.f, "x", i64);
    // Positions are compared rather than pointers, since an index stays right even if the array
    // moves as it grows.
    int32_t outer_index = (int32_t)(outer - l.f.vars);
    uint64_t mark = l.f.var_count;
    lower_add_var(&l.f, "x", i64);
    lower_add_var(&l.f, "y", i64);
    EXPECT_EQ(lower_find_var(&l.f, "x") - l.f.vars, 1);
    // A closed scope: the outer x is seen again, y is gone.
    l.f.var_count = mark;
    EXPECT_EQ(lower_find_var(&l.f, "x") - l.f.vars, outer_index);
    EXPECT_EQ(lower_find_var(&l.f, "y"), nullptr);
    // Its slots reused by other names leave both lookups right.
    lower_add_var(&l.f, "z", i64);
    lower_add_var(&l.f, "w", i64);
    EXPECT_EQ(lower_find_var(&l.f, "x") - l.f.vars, outer_index);
    EXPECT_EQ(lower_find_var(&l.f, "y"), nullptr);
    EXPECT_EQ(lower_find_var(&l.f, "w") - l.f.vars, 2);
    // An inlined body sees only its own variables.
    InlineFrame frame = {-1, -1, -1, (int32_t)l.f.var_count, nullptr, -1, -1};
    l.f.inline_frames = &frame;
    l.f.inline_count = 1;
    EXPECT_EQ(lower_find_var(&l.f, "x"), nullptr);
    lower_add_var(&l.f, "x", i64);
    EXPECT_EQ(lower_find_var(&l.f, "x") - l.f.vars, 3);
    // The frame is a local that dies before l does, and while attached it would also limit the
    // lookups below, so it is taken off again.
    l.f.inline_frames = nullptr;
    l.f.inline_count = 0;
    // A name declared again below a dead entry of its own, twice over, then
    // its slot reused: every lookup still ends (the links only point down).
    l.f.var_count = 0;
    for (const char* name : {"a", "b", "x"}) lower_add_var(&l.f, name, i64);
    // Only a, in slot 0, stays alive. The new x entries take slots 1 and 2, and slot 2 already
    // holds the dead x from the line before: a link to that old entry would make an entry point at
    // itself.
    l.f.var_count = 1;
    lower_add_var(&l.f, "x", i64);
    lower_add_var(&l.f, "x", i64);
    EXPECT_EQ(lower_find_var(&l.f, "x") - l.f.vars, 2);
    l.f.var_count = 1;
    // z overwrites slot 1 while a dead x remains in slot 2, so looking for x has to end with
    // nothing found.
    lower_add_var(&l.f, "z", i64);
    EXPECT_EQ(lower_find_var(&l.f, "x"), nullptr);
    EXPECT_EQ(lower_find_var(&l.f, "z") - l.f.vars, 1);
    EXPECT_EQ(lower_find_var(&l.f, "a") - l.f.vars, 0);
    // A scope that shadowed two names closes; the slots are reused one by
    // one, and the second shadowed name is still found below them.
    l.f.var_count = 0;
    // Slots 0 to 3 hold p, q, p, q. After the cut to two, r and s overwrite the upper pair, and
    // the lower p and q must come back at 0 and 1.
    for (const char* name : {"p", "q", "p", "q"}) lower_add_var(&l.f, name, i64);
    l.f.var_count = 2;
    lower_add_var(&l.f, "r", i64);
    lower_add_var(&l.f, "s", i64);
    EXPECT_EQ(lower_find_var(&l.f, "q") - l.f.vars, 1);
    EXPECT_EQ(lower_find_var(&l.f, "p") - l.f.vars, 0);
    // The test built this type itself and the variables only borrow it, so it is freed here, after
    // the last lookup.
    type_free(i64);
}

TEST(OptLowerVars, AddressTakenScanNotesRoots) {
    Lowered l("struct N\n  v: i64\n  next: *N\nendstruct\nfn f(a: [4]i64, list: *N, p: [8]u8, k: i64)\n"
              "  var q = &a[1]\n  var r = &list.v\n  var s = p[1 until 3]\n  var t = &k\n"
              "  print_i64(*q + *r + s.len as i64 + *t)\nendfn\n");
    // Three ways to need an address: an element of an array parameter (&a[1]), a slice of one (p[1
    // until 3]), and the plain &k.
    for (const char* name : {"a", "p", "k"}) EXPECT_TRUE(ir_names_has(&l.f.addr_taken, name)) << name;
    // The checker reads a field through a pointer as (*list).v: the
    // dereference at the root notes nothing, and list stays in a register.
    EXPECT_FALSE(ir_names_has(&l.f.addr_taken, "list"));
    EXPECT_FALSE(ir_names_has(&l.f.addr_taken, "q"));
    IrNameList names = {};
    // This other walk gathers each name the body mentions, whether or not its address is taken, so
    // list is in it although it is missing from addr_taken.
    collect_names_stmt(l.fn->body, &names);
    EXPECT_TRUE(ir_names_has(&names, "list") && ir_names_has(&names, "k"));
    ir_names_free(&names);
}

TEST(OptLowerExpr, IndexPeelsConstantTerms) {
    Lowered l("fn f(a: *i64, i: i64): i64\n  return a[i] + a[i + 1]\nendfn\n");
    ASSERT_FALSE(l.f.failed) << l.f.reason;
    std::vector<IrInst*> loads;
    // The parameters' own arrival loads are dropped, leaving the two element reads in source
    // order.
    for (IrInst* inst : l.insts(IR_LOAD))
        if (!(inst->flags & IRF_PARAM)) loads.push_back(inst);
    ASSERT_EQ(loads.size(), 2u);
    // Sharing one index value shows that i + 1 was never computed: the constant moved into the
    // address as 1 * 8 = 8 more bytes of displacement.
    EXPECT_EQ(loads[0]->addr.index, loads[1]->addr.index);
    EXPECT_EQ(loads[1]->addr.scale, 8);
    EXPECT_EQ(loads[1]->addr.disp, loads[0]->addr.disp + 8);
}

TEST(OptLowerExpr, IntegerOperatorsByWidth) {
    {
        Lowered l("fn f(x: i64): i64\n  return x - 1\nendfn\n");
        IrInst* sub = l.only(IR_SUB);
        ASSERT_TRUE(sub);
        // At full width the literal becomes an immediate, and the result needs no extension
        // afterwards.
        EXPECT_EQ(sub->width, 64);
        EXPECT_TRUE(sub->flags & IRF_IMM);
        EXPECT_EQ(sub->imm, 1);
        EXPECT_TRUE(l.insts(IR_EXT).empty());
    }
    {
        Lowered l("fn f(x: u8): u8\n  return x - 1\nendfn\n");
        IrInst* sub = l.only(IR_SUB);
        IrInst* ext = l.only(IR_EXT);
        ASSERT_TRUE(sub && ext);
        // Narrow arithmetic runs in 32 bits and is then cut back to its type: for x = 0 the
        // subtraction gives 0xFFFFFFFF, and the zero extension from 8 bits makes it 255.
        EXPECT_EQ(sub->width, 32);
        EXPECT_EQ(ext->imm, 8);
        EXPECT_FALSE(ext->flags & IRF_SIGNED);
    }
    {
        Lowered l("fn f(n: i32): i32\n  return n / 10\nendfn\n");
        IrInst* div = l.only(IR_SDIV);
        IrInst* ext = l.only(IR_EXT);
        ASSERT_TRUE(div && ext);
        // With a constant divisor the i32 is sign-extended first and divided in 64 bits, so the
        // one extension sits on the dividend.
        EXPECT_EQ(div->width, 64);
        EXPECT_EQ(div->imm, 10);
        EXPECT_EQ(div->a, ext->dst);
        EXPECT_TRUE(ext->flags & IRF_SIGNED);
    }
    {
        Lowered l("fn f(n: i32, d: i32): i32\n  return n / d\nendfn\n");
        IrInst* div = l.only(IR_SDIV);
        ASSERT_TRUE(div);
        // With a divisor known only at run time the division stays at the operands' own 32 bits,
        // with no immediate.
        EXPECT_EQ(div->width, 32);
        EXPECT_FALSE(div->flags & IRF_IMM);
    }
    {
        Lowered l("fn f(n: u32): u32\n  return n >> 35\nendfn\n");
        IrInst* shr = l.only(IR_SHR);
        ASSERT_TRUE(shr);
        // Shift counts wrap at the operand's width, so for a u32 the count is 35 & 31 = 3.
        EXPECT_EQ(shr->imm, 3);
    }
}

TEST(OptLowerExpr, PointerArithmeticScales) {
    {
        Lowered l("struct T\n  a: i32\n  b: i32\n  c: i32\nendstruct\nfn f(p: *T): *T\n  return p + 3\nendfn\n");
        IrInst* add = l.only(IR_ADD);
        ASSERT_TRUE(add);
        // T holds three i32 fields, 12 bytes, so p + 3 adds 3 * 12 = 36 bytes.
        EXPECT_EQ(add->imm, 36);
        EXPECT_EQ(add->width, 64);
    }
    {
        Lowered l("struct T\n  a: i32\n  b: i32\n  c: i32\nendstruct\nfn f(p: *T, q: *T): i64\n  return q - p\nendfn\n");
        IrInst* div = l.only(IR_SDIV);
        // The difference is taken in bytes and then divided by the element size: 24 bytes apart is
        // 24 / 12 = 2 elements.
        ASSERT_TRUE(l.only(IR_SUB) && div);
        EXPECT_EQ(div->imm, 12);
    }
}

TEST(OptLowerExpr, PiecesStringsAndPrints) {
    {
        Lowered l("fn f(s: str): str\n  return s[2 until 5]\nendfn\n");
        ASSERT_FALSE(l.f.failed) << l.f.reason;
        // Elements of a str are one byte, so the start offset needs no multiplication.
        EXPECT_TRUE(l.insts(IR_MUL).empty());
        ASSERT_TRUE(l.last.has_value);
        // The second word of the result is the length, end minus start. It stays a subtraction of
        // two constants, 5 - 2, as nothing is folded at this stage.
        IrInst* length = l.def(l.last.second);
        ASSERT_TRUE(length);
        EXPECT_EQ(length->op, IR_SUB);
        EXPECT_EQ(l.constant(length->a), 5);
        EXPECT_EQ(l.constant(length->b), 2);
    }
    {
        Lowered l("fn f()\n  print_str(\"hi\")\nendfn\n");
        uint64_t before = l.program.gen.data.length;
        (void)before;
        IrInst* lea = l.only(IR_LEA);
        IrInst* call = l.only(IR_CALLRT);
        ASSERT_TRUE(lea && call);
        EXPECT_EQ(lea->addr.kind, IR_ADDR_DATA);
        EXPECT_EQ(lea->addr.data_off % 8, 0);
        // Comparing three bytes also checks the zero that follows "hi" in the data section, while
        // the length passed to the print call is 2 and leaves it out.
        EXPECT_EQ(memcmp(l.program.gen.data.data + lea->addr.data_off, "hi", 3), 0);
        EXPECT_EQ(call->imm, RT_PRINT_STR);
        EXPECT_EQ(call->argc, 2);
        EXPECT_EQ(l.def((int32_t)call->args[1])->imm, 2);
    }
}

TEST(OptLowerExpr, Casts) {
    {
        // Float to an unsigned 64-bit integer is the unsigned conversion.
        Lowered l("fn f(x: f64): u64\n  return x as u64\nendfn\n");
        IrInst* f2i = l.only(IR_F2I);
        ASSERT_TRUE(f2i);
        EXPECT_FALSE(f2i->flags & IRF_SIGNED);
        EXPECT_EQ(f2i->imm, 64);
    }
    {
        Lowered l("fn f(x: f64): i64\n  return x as i64\nendfn\n");
        IrInst* f2i = l.only(IR_F2I);
        ASSERT_TRUE(f2i);
        EXPECT_TRUE(f2i->flags & IRF_SIGNED);
    }
    {
        Lowered l("fn f(x: i32): u8\n  return x as u8\nendfn\n");
        IrInst* ext = l.only(IR_EXT);
        ASSERT_TRUE(ext);
        // The cast keeps the low 8 bits and clears the rest: 300 becomes 44.
        EXPECT_EQ(ext->imm, 8);
        EXPECT_EQ(ext->width, 32);
        EXPECT_FALSE(ext->flags & IRF_SIGNED);
    }
    {
        Lowered l("fn f(x: i64): u64\n  return x as u64\nendfn\n");
        EXPECT_TRUE(l.insts(IR_EXT).empty());
        // i64 and u64 share the same 64 bits, so the cast adds no instruction and hands back x's
        // own value.
        EXPECT_EQ(l.last.first, lower_find_var(&l.f, "x")->first_value);
    }
    {
        // To bool is a test against zero, not the low byte: 256 as bool is true.
        Lowered l("fn f(x: u16): bool\n  return x as bool\nendfn\n");
        IrInst* set = l.only(IR_SET);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->cond, IR_COND_NE);
        EXPECT_TRUE(set->flags & IRF_IMM);
        EXPECT_EQ(set->imm, 0);
        EXPECT_TRUE(l.insts(IR_EXT).empty());
    }
    {
        Lowered l("fn f(x: u64): f64\n  return x as f64\nendfn\n");
        IrInst* i2f = l.only(IR_I2F);
        ASSERT_TRUE(i2f);
        // Without the signed flag the upper half of the u64 range converts to large positive
        // numbers; signed, it would come out negative.
        EXPECT_FALSE(i2f->flags & IRF_SIGNED);
    }
}

TEST(OptLowerExpr, RefusalsKeepTheFirstReason) {
    // Trees the checker lets through only in other shapes are made by
    // changing a checked one: the operand types or the operator.
    Lowered types("fn f(s: str, p: [2]i64): i64\n  return 0\nendfn\n");
    // The loop lends these two types to other programs' trees, so the object they come from has to
    // outlive the loop.
    TypeRef* str_type = types.fn->params[0].type;
    TypeRef* array_type = types.fn->params[1].type;
    struct Case {
        const char* text;
        TypeRef* left_type;   // put on the operator's left operand, or null
        int32_t op;           // the operator changed to this, or -1
        const char* reason;
    } cases[] = {
        {"fn f(a: i64, b: i64): bool\n  return a == b\nendfn\n", str_type, -1, "comparing these values"},
        {"fn f(a: i64, b: i64): bool\n  return a < b\nendfn\n", array_type, -1, "comparing these values"},
        {"fn f(x: f64, y: f64): f64\n  return x + y\nendfn\n", nullptr, OP_MOD, "float operator"},
        {"fn f(x: i64): i64\n  return syscall1(39, x)\nendfn\n", nullptr, -1, "a call to 'syscall1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // "none" matches no function, so nothing is lowered before the tree is changed; the
        // function is then found by its kind instead.
        Lowered checked(c.text, "none");
        Decl* fn = nullptr;
        for (uint64_t i = 0; i < checked.program.decls.count; i++)
            if (checked.program.decls.items[i]->kind == DECL_FN) fn = checked.program.decls.items[i];
        ASSERT_TRUE(fn);
        ExprNode* e = fn->body->stmts[0]->value;
        // The syscall case is not a binary expression, so its operand and operator are neither
        // read nor changed.
        TypeRef* saved = e->kind == EXPR_BINARY ? e->left->type : nullptr;
        int32_t saved_op = e->kind == EXPR_BINARY ? e->op : 0;
        if (c.left_type) e->left->type = c.left_type;
        if (c.op >= 0) e->op = (Operator)c.op;
        // A fresh function shows the refusal on its own. Parameters are only declared, without
        // arrival loads, which is enough for the names to resolve.
        IrFunc g{};
        ir_func_init(&g, &checked.facts, fn);
        g.cur_block = ir_new_block(&g);
        for (uint64_t i = 0; i < fn->param_count; i++) lower_declare_var(&g, fn->params[i].name, fn->params[i].type);
        lower_expr(&g, e);
        EXPECT_TRUE(g.failed);
        EXPECT_STREQ(g.reason, c.reason);
        if (c.left_type) {
            // A condition reaches the same refusal through the branch lowering.
            IrFunc h{};
            ir_func_init(&h, &checked.facts, fn);
            h.cur_block = ir_new_block(&h);
            for (uint64_t i = 0; i < fn->param_count; i++)
                lower_declare_var(&h, fn->params[i].name, fn->params[i].type);
            lower_cond_branch(&h, e, ir_new_block(&h), ir_new_block(&h));
            EXPECT_STREQ(h.reason, c.reason);
            ir_func_free(&h);
        }
        ir_func_free(&g);
        // The tree gets its own type back before checked is destroyed, so that no borrowed type is
        // left in a tree that is going away.
        if (saved) e->left->type = saved;
        if (e->kind == EXPR_BINARY) e->op = (Operator)saved_op;
    }
    Lowered l("fn f()\nendfn\n");
    // Once a reason is set, later refusals do not replace it, so the message names the first
    // cause.
    ir_refuse(&l.f, "first %d", 1);
    ir_refuse(&l.f, "second");
    EXPECT_STREQ(l.f.reason, "first 1");
}

TEST(OptLowerCall, CCallArgumentLimit) {
    // The limit from both sides: 60 arguments lower to one C call, and 61 are refused with a
    // reason.
    for (int count : {60, 61}) {
        std::string params, args;
        for (int i = 0; i < count; i++) {
            params += (i ? ", " : "") + std::string("a") + std::to_string(i) + ": i64";
            args += (i ? ", " : "") + std::to_string(i);
        }
        Lowered l("extern \"libc.so.6\" fn many(" + params + "): i64\nfn f(): i64\n  return many(" + args + ")\nendfn\n");
        SCOPED_TRACE(count);
        if (count == 60) {
            EXPECT_FALSE(l.f.failed) << l.f.reason;
            IrInst* call = l.only(IR_CCALL);
            ASSERT_TRUE(call);
            EXPECT_EQ(call->argc, 60);
        } else {
            EXPECT_STREQ(l.f.reason, "a call into C with this many arguments");
        }
    }
}

TEST(OptLowerCall, OwnCallWordsAndResults) {
    Lowered l("struct P\n  x: i64\n  y: i64\n  z: i64\nendstruct\nfn g(s: str, p: P, n: i32): P\n  return p\nendfn\n"
              "fn f(s: str, p: P, n: i32): i64\n  var q = g(s, p, n)\n  return q.z\nendfn\n");
    ASSERT_FALSE(l.f.failed) << l.f.reason;
    IrInst* call = l.only(IR_CALL);
    ASSERT_TRUE(call);
    IrVar* s = lower_find_var(&l.f, "s");
    // Four words: two for the str, one for the struct and one for the i32. The str's length goes
    // in before its pointer.
    ASSERT_EQ(call->argc, 4);
    EXPECT_EQ((int32_t)call->args[0], s->second_value);
    EXPECT_EQ((int32_t)call->args[1], s->first_value);
    // The struct argument takes one entry in args, with its size beside it: three i64 fields make
    // 24 bytes.
    EXPECT_EQ(call->arg_sizes[2], 24u);
    // The i32 argument is widened for the call; the aggregate result copied out.
    IrInst* widen = l.def((int32_t)call->args[3]);
    ASSERT_TRUE(widen);
    EXPECT_EQ(widen->op, IR_EXT);
    EXPECT_TRUE(widen->flags & IRF_SIGNED);
    EXPECT_GE(call->dst, 0);
    bool copied = false;
    // Other copies may be present, for instance for the struct argument, so the search is for one
    // that reads from the call's result and moves all 24 bytes.
    for (IrInst* copy : l.insts(IR_COPY)) copied |= copy->a == call->dst && copy->imm == 24;
    EXPECT_TRUE(copied);
}

TEST(OptLowerCond, AndOrBranchesAndValues) {
    Lowered l("fn f(a: i64, b: i64, c: bool): bool\n  return a < 3 && (b > a || !c)\nendfn\n");
    ASSERT_FALSE(l.f.failed) << l.f.reason;
    std::vector<IrInst*> branches = l.insts(IR_BR);
    // One branch per test, with no value built for the parts: a < 3, then b > a, then c against
    // zero.
    ASSERT_EQ(branches.size(), 3u);
    EXPECT_EQ(branches[0]->cond, IR_COND_L);
    EXPECT_TRUE(branches[0]->flags & IRF_IMM);
    EXPECT_EQ(branches[1]->cond, IR_COND_G);
    EXPECT_EQ(branches[2]->cond, IR_COND_NE);
    // !c swaps the targets of the test of c.
    EXPECT_EQ(branches[1]->target, branches[2]->target_false);
    // The bool is written on both the true and the false path, so its value has to be a variable.
    EXPECT_TRUE(l.f.values[l.last.first].is_var);
}

// An unsigned value above 0 or at least 1 is tested as not 0, at or below 0
// or below 1 as 0; signed ones and other constants keep their test.
TEST(OptLowerCond, UnsignedTestsAgainstZeroAndOneBecomeEquality) {
    struct {
        const char* test;
        uint8_t cond;
        int64_t imm;
    } table[] = {
        {"u > 0", IR_COND_NE, 0}, {"u >= 1", IR_COND_NE, 0}, {"u <= 0", IR_COND_E, 0}, {"u < 1", IR_COND_E, 0},
        {"w > 0", IR_COND_NE, 0}, {"u > 1", IR_COND_A, 1},   {"s > 0", IR_COND_G, 0},  {"s >= 1", IR_COND_GE, 1},
    };
    for (const auto& t : table) {
        // The "&& s != 7" puts the test under study in a branch, the first of the two; alone it
        // could be returned as a plain value.
        Lowered l(std::string("fn f(u: u64, w: u32, s: i64): bool\n  return ") + t.test + " && s != 7\nendfn\n");
        ASSERT_FALSE(l.f.failed) << l.f.reason;
        std::vector<IrInst*> branches = l.insts(IR_BR);
        ASSERT_EQ(branches.size(), 2u) << t.test;
        EXPECT_EQ(branches[0]->cond, t.cond) << t.test;
        EXPECT_EQ(branches[0]->imm, t.imm) << t.test;
        EXPECT_TRUE(branches[0]->flags & IRF_IMM) << t.test;
    }
}

TEST(OptLowerExpr, LongChainsNeedNoDeepStack) {
    const int n = 50000;
    std::string sum = "x", cond = "x > 0", fields = "l";
    sum.reserve(n * 4);
    cond.reserve(n * 10);
    for (int i = 0; i < n; i++) sum += " + x";
    for (int i = 0; i < n / 4; i++) cond += " && x > 0";
    for (int i = 0; i < n / 4; i++) fields += ".next";
    Lowered l("struct L\n  v: i64\n  next: *L\nendstruct\nfn f(x: i64, l: *L): i64\n  var s = " + sum + "\n  var b = " +
              cond + "\n  print_bool(b)\n  return " + fields + ".v + s\nendfn\n");
    ASSERT_FALSE(l.f.failed) << l.f.reason;
    // The sum has n additions and the return adds one more for ".v + s".
    EXPECT_EQ(l.insts(IR_ADD).size(), (size_t)n + 1);
    // n / 4 is 12500 "&&" operators joining 12501 tests, each with its own branch; print_bool adds
    // none.
    EXPECT_EQ(l.insts(IR_BR).size(), (size_t)(n / 4 + 1));
}

// Here the nesting runs through call arguments rather than a chain of operators, and it has a
// bound: 5000 levels are refused with a reason, while 900 still lower.
TEST(OptLowerExpr, CallsNestedPastTheBoundAreLeftToTheTreeTier) {
    // c.me().me()... nests each call in the next one's first argument.
    std::string chain = "c";
    for (int i = 0; i < 5000; i++) chain += ".me()";
    Lowered deep("struct C\n  v: i64\nendstruct\nfn C.me(self): *C\n  return self\nendfn\n"
                 "fn f(c: *C): i64\n  return " + chain + ".v\nendfn\n");
    EXPECT_STREQ(deep.f.reason, "an expression nested this deep");
    std::string calls = "1";
    // Each round wraps the text once more, giving g(1), then g(g(1)), so the innermost call is the
    // deepest argument.
    for (int i = 0; i < 900; i++) calls = "g(" + calls + ")";
    Lowered nested("fn g(x: i64): i64\n  return x + 1\nendfn\nfn f(): i64\n  return " + calls + "\nendfn\n");
    EXPECT_FALSE(nested.f.failed) << nested.f.reason;
}

}  // namespace
