// Hand-built IR for the x86-64 IR emitter's tests: functions of a few blocks
// whose values get registers or frame slots chosen by the test, emitted into
// a Linux program around the real runtime routines and run.
#pragma once
#include "x64_program_fixture.h"

#include <functional>
#include <map>

#include "opt/ir.h"
#include "x64/x64_ir_emit.h"

namespace x64ir {

using namespace x64prog;

constexpr int32_t NO_HOME = -10000;   // a value that gets neither a register nor a slot

// One hand-built function: its IR and the assignment the test chose.
struct Hand {
    IrFunc ir{};
    std::vector<int32_t> homes;   // per value: a register (>= 0), a slot offset (< 0) or NO_HOME
    std::vector<int32_t> order;   // the blocks in emission order (default: in id order)
    int32_t frame_size = 64;
    std::map<int32_t, int32_t> saves;   // callee-saved register -> save slot

    Hand() { ir_func_init(&ir, nullptr, nullptr); }
    ~Hand() { ir_func_free(&ir); }
    Hand(const Hand&) = delete;
    Hand& operator=(const Hand&) = delete;

    int32_t value(int32_t home, uint8_t cls = IR_INT, uint8_t fwidth = 0) {
        int32_t v = ir_new_value(&ir, cls, fwidth);
        homes.push_back(home);
        return v;
    }
    int32_t fvalue(int32_t home, uint8_t width = 64) { return value(home, IR_FLOAT, width); }
    int32_t block() { return ir_new_block(&ir); }
    IrInst* add(int32_t block, uint8_t op) { return ir_append(ir.blocks, block, op); }

    // dst = parameter word k (a float destination is loaded as a float).
    void param(int32_t block, int32_t dst, int32_t k) {
        IrInst* i = add(block, IR_LOAD);
        i->dst = dst;
        i->width = 64;
        i->size = 8;
        i->flags = IRF_PARAM | (ir.values[dst].cls == IR_FLOAT ? IRF_FLOAT : 0);
        i->imm = k;
        i->addr = ir_addr_frame(16 + 8 * (ir.param_count - 1 - k));
    }
    void ret(int32_t block, int32_t value) {
        IrInst* i = add(block, IR_RET);
        i->a = value;
        i->width = 64;
        if (value >= 0 && ir.values[value].cls == IR_FLOAT) {
            i->flags = IRF_FLOAT;
            i->width = ir.values[value].fwidth;
        }
    }

    // Emits the function as own function name at the end of the code.
    void emit(Build& b, const std::string& name, Decl* decl) {
        b.begin(name);
        std::vector<LiveRange> unused;
        RegAssignment alloc{};
        alloc.ranges = (LiveRange*)xcalloc(homes.size() + 1, sizeof(LiveRange));
        for (size_t v = 0; v < homes.size(); v++) {
            LiveRange* r = &alloc.ranges[v];
            r->start = 0;
            r->end = homes[v] == NO_HOME ? -1 : 1;
            r->reg = homes[v] >= 0 ? homes[v] : -1;
            r->spill_slot = homes[v] < 0 && homes[v] != NO_HOME ? homes[v] : 0;
        }
        alloc.frame_size = frame_size;
        for (auto& s : saves) {
            alloc.callee_saved_used[s.first] = 1;
            alloc.save_slot[s.first] = s.second;
        }
        if (order.empty())
            for (int32_t i = 0; i < ir.block_count; i++) order.push_back(i);
        LowerFacts facts;
        x64_lower_facts(&b.gen, &facts);
        ir.facts = &facts;
        ir_block_order = order.data();
        ir_block_order_count = (int32_t)order.size();
        x64_emit_ir_function(&b.gen, &ir, &alloc, decl);
        ir_block_order = nullptr;
        ir_block_order_count = 0;
        free(alloc.ranges);
    }
};

// A Linux program: the runtime, the functions, the start-up code, the body
// and exit status 0. Returns the entry point.
inline uint64_t program(Build& b, const std::function<void()>& functions, const std::function<void()>& body) {
    x64_emit_runtime(&b.gen);
    x64_emit_os_mem_routines(&b.gen);
    functions();
    uint64_t entry = x64_emit_startup(&b.gen);
    body();
    emit(&b.gen, {0xBF, 0, 0, 0, 0});   // mov edi, 0
    x64_emit_call_runtime(&b.gen, b.gen.rt[RT_EXIT]);
    return entry;
}

// Calls own function name with the argument words pushed in order, then
// prints rax (unsigned when asked).
inline void call_and_print(Build& b, const std::string& name, const std::vector<int64_t>& words, bool as_unsigned = false) {
    for (int64_t w : words) {
        x64_emit_mov_rax_imm(&b.gen, w);
        emit(&b.gen, {0x50});   // push rax
    }
    x64_emit_call_function(&b.gen, b.index(name));
    if (!words.empty()) {
        emit(&b.gen, {0x48, 0x81, 0xC4});
        emit_u32(&b.gen, (uint32_t)(8 * words.size()));
    }
    x64_emit_call_runtime(&b.gen, as_unsigned ? b.gen.rt[RT_PRINT_UINT] : b.gen.rt[RT_PRINT_INT]);
}

// Runs the program, pointing calls of fast entries at them (the fixture's
// resolver knows only the normal entries).
inline Outcome run(Build& b, uint64_t entry) {
    EXPECT_FALSE(b.gen.failed) << b.gen.error_text;
    Layout l = layout_of(b.gen);
    resolve(&b.gen, l);
    for (uint64_t i = 0; i < b.gen.call_fixups.count; i++) {
        const Fixup& f = b.gen.call_fixups.items[i];
        if (!(f.target & X64_FAST_ENTRY_BIT)) continue;
        int64_t target = b.gen.fast_offsets ? b.gen.fast_offsets[f.target & ~X64_FAST_ENTRY_BIT] : 0;
        EXPECT_NE(target, 0) << "a call of a fast entry that was not emitted";
        put32(b.gen.code.data + f.position, (uint32_t)(target - (int64_t)f.position - 4));
    }
    return run_image(elf_image(b.gen, l, entry, 0));
}

inline std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Compares a table program's output with the expected lines; what names
// each line's case. Reports at most 20 differing lines.
inline void expect_lines(const Outcome& r, const std::string& expected, const std::vector<std::string>& what) {
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines_of(r.out), want = lines_of(expected);
    ASSERT_EQ(got.size(), want.size());
    int reported = 0;
    for (size_t k = 0; k < want.size() && reported < 20; k++)
        if (got[k] != want[k]) {
            ADD_FAILURE() << what[k] << ": got " << got[k] << " want " << want[k];
            reported++;
        }
}

// One function (i64, i64) -> i64 with a fast entry per case, named by the
// case's name and built by build(h, case), called with every input pair: the
// printed results (unsigned when asked) must be want(case, x, y); describe
// names a case in a failure.
template <typename Case, typename BuildFn, typename WantFn, typename DescribeFn>
void expect_cases_agree(const std::vector<Case>& cases, const std::vector<std::pair<uint64_t, uint64_t>>& inputs,
                        BuildFn build, WantFn want, DescribeFn describe, bool as_unsigned) {
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name);
    Build b(0, names);
    b.gen.fast_offsets = (int64_t*)xcalloc(names.size() + 1, sizeof(int64_t));
    std::string expected;
    std::vector<std::string> what;
    uint64_t entry = program(b, [&] {
        for (const Case& c : cases) {
            Hand h;
            build(h, c);
            h.emit(b, c.name, b.function(c.name, {"i64", "i64"}, "i64"));
        }
    }, [&] {
        for (const Case& c : cases)
            for (const auto& in : inputs) {
                call_and_print(b, c.name, {(int64_t)in.first, (int64_t)in.second}, as_unsigned);
                uint64_t r = want(c, in.first, in.second);
                expected += (as_unsigned ? std::to_string(r) : std::to_string((int64_t)r)) + "\n";
                what.push_back(describe(c) + " x " + std::to_string(in.first) + " y " + std::to_string(in.second));
            }
    });
    expect_lines(run(b, entry), expected, what);
}

// The instructions of one function (i64, i64) -> i64 that build makes, one a line.
inline std::string code_of(const std::function<void(Hand&)>& build) {
    Build b(0, {"f"});
    uint64_t from = b.gen.code.length;
    Hand h;
    build(h);
    h.emit(b, "f", b.function("f", {"i64", "i64"}, "i64"));
    std::string all;
    for (const Insn& i : disassemble(b.gen.code.data + from, b.gen.code.length - from)) all += i.text + "\n";
    return all;
}

// The bits of an f64, and of an f32 (in the low 32 bits).
inline uint64_t bits_of(double v) {
    uint64_t b;
    memcpy(&b, &v, 8);
    return b;
}
inline uint64_t bits_of_f32(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

}  // namespace x64ir
