// Hand-built IR for the ARM64 IR emitter's tests: functions of a few blocks
// whose values get registers or frame slots chosen by the test, emitted with
// a64_emit_ir_function into a Linux ARM64 program around the real runtime
// routines, written by the ELF writer and run under qemu-aarch64.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../layout/fixture.h"
#include "arm64/a64_ir.h"
#include "arm64/a64_runtime_parts.h"
#include "base/memory.h"
#include "check/layout.h"
#include "codegen/gen_tables.h"
#include "front/ast.h"
#include "opt/ir.h"
#include "run_limit.h"

namespace a64ir {

constexpr int32_t NO_HOME = -10000;   // a value that gets neither a register nor a slot

struct Outcome {
    std::string out;
    std::string err;
    int status;
};

inline std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// A Linux program as the builder lays it out (fixed data, runtime routines),
// with own functions of the given names whose code the test emits, and the
// lowering's facts the calls ask about fast entries.
struct Prog {
    A64Gen gen{};
    A64OptFacts* facts = nullptr;
    DeclList decls{};
    std::vector<std::string> names;
    std::string dir;
    uint64_t entry = 0;
    uint64_t over = 0;

    explicit Prog(std::vector<std::string> function_names) : names(std::move(function_names)) {
        char name[] = "/tmp/corvc-a64ir-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        dir = name;
        decl_list_init(&decls);
        layout_cache_reset();
        gen.decls = &decls;
        gen.exit_import = -1;
        gen.libc_name = "libc.so.6";
        gen.release = 1;
        gen.unchecked = 1;
        uint64_t count = names.size();
        gen.func_count = count;
        gen.func_names = (const char**)xcalloc(count + 1, sizeof(const char*));
        gen.func_entry = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
        gen.func_decls = (Decl**)xcalloc(count + 1, sizeof(Decl*));
        gen.func_fast_entry = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
        gen.func_reached = (uint8_t*)xcalloc(count + 1, 1);
        gen.func_address_taken = (uint8_t*)xcalloc(count + 1, 1);
        gen.func_callback_entry = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
        for (uint64_t i = 0; i < count; i++) {
            gen.func_names[i] = names[i].c_str();
            gen.func_reached[i] = 1;
        }
        gen.rt_table = zeros(120);
        gen.block_size = A64_BLOCK_FIXED_SIZE + 256;
        gen.block = zeros(gen.block_size);
        gen.chain_data = gen.block + 16;
        gen.tls_key = zeros(8);
        gen.started = zeros(8);
        a64_emit_runtime(&gen);
        free(opt_fast_entry);
        free(opt_lowering_state);
        opt_fast_entry = nullptr;
        opt_lowering_state = nullptr;
        opt_table_count = 0;
        facts = a64_opt_facts_make(&gen);
        opt_grow_fast_tables(&facts->facts);
        // The functions come first, jumped over by the start of the code.
        over = gen.code.length;
        a64_emit(&gen, 0x14000000u);
    }
    ~Prog() {
        a64_opt_facts_free(facts);
        a64_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
        free(opt_fast_entry);
        free(opt_lowering_state);
        opt_fast_entry = nullptr;
        opt_lowering_state = nullptr;
        opt_table_count = 0;
        for (const char* f : {"/prog", "/out", "/err"}) remove((dir + f).c_str());
        rmdir(dir.c_str());
    }
    Prog(const Prog&) = delete;
    Prog& operator=(const Prog&) = delete;

    uint64_t zeros(uint64_t size) {
        data_pad8(&gen.data);
        uint64_t offset = gen.data.length;
        data_append_zeros(&gen.data, size);
        return offset;
    }
    int32_t index(const std::string& name) { return a64_function_index(&gen, name.c_str()); }
    // The declaration of own function name, from parameter types such as "i64" or "f64".
    Decl* function(const std::string& name, const std::vector<std::string>& params, const char* result = "i64") {
        Param* list = (Param*)xcalloc(params.size() + 1, sizeof(Param));
        for (size_t i = 0; i < params.size(); i++) {
            list[i].name = xstrdup(("p" + std::to_string(i)).c_str());
            list[i].type = fixture::type(params[i].c_str());
        }
        Decl* d = decl_fn(name.c_str(), list, params.size(), fixture::type(result), nullptr, nullptr, 0, 0, 0);
        decl_list_push(&decls, d);
        int32_t i = index(name);
        if (i >= 0) gen.func_decls[i] = d;
        return d;
    }
    // Marks own function name as having a fast entry, as the driver does.
    void mark_fast(const std::string& name) { opt_fast_entry[index(name)] = 1; }

    // Ends the functions: the start-up code follows, and the top-level code
    // (the test's body) after it.
    void start_body() {
        a64_patch_b26(&gen, over, gen.code.length);
        entry = a64_emit_startup_linux(&gen);
    }
    void emit(uint32_t word) { a64_emit(&gen, word); }
    void mov(int32_t reg, uint64_t value) { a64_emit_mov_imm(&gen, reg, value); }
    // Own call of name with the argument words stored by the own convention
    // (word 0 highest), then x0 printed as a signed integer.
    void call_and_print(const std::string& name, const std::vector<int64_t>& words) {
        int64_t area = (8 * (int64_t)words.size() + 15) & ~(int64_t)15;
        if (area) a64_emit_add_imm(&gen, A64_SP, A64_SP, -area);
        for (size_t k = 0; k < words.size(); k++) {
            mov(A64_X9, (uint64_t)words[k]);
            a64_emit_load_store(&gen, false, 3, false, A64_X9, A64_SP, 8 * (int64_t)(words.size() - 1 - k));
        }
        a64_emit_call_function(&gen, index(name));
        if (area) a64_emit_add_imm(&gen, A64_SP, A64_SP, area);
        a64_emit_call_runtime(&gen, gen.rt[RT_PRINT_INT]);
    }
    std::string path() const { return dir + "/prog"; }

    // Exit status 0 after the body, then the file written and run.
    Outcome run() {
        mov(A64_X0, 0);
        a64_emit_call_runtime(&gen, gen.rt[RT_EXIT]);
        EXPECT_FALSE(gen.failed) << gen.error_text;
        EXPECT_TRUE(write_elf_a64(&gen, path().c_str(), entry, nullptr));
        EXPECT_EQ(chmod(path().c_str(), 0755), 0);
        std::string command = "exec qemu-aarch64 " + path();
        auto started = run_limit_start();
        int status = system((run_limited(command) + " >" + dir + "/out 2>" + dir + "/err").c_str());
        run_limit_check(status, started, command);
        Outcome r{read_text(dir + "/out"), read_text(dir + "/err"), -1};
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        return r;
    }
};

// One hand-built function: its IR and the assignment the test chose.
struct Hand {
    IrFunc ir{};
    std::vector<int32_t> homes;   // per value: a register (>= 0), a slot offset (< 0) or NO_HOME
    std::vector<int32_t> order;   // the blocks in emission order (default: in id order)
    int32_t frame_size = 64;
    std::map<int32_t, int32_t> saves;   // callee-saved register (float: 32 + n) -> save slot
    std::map<int32_t, int32_t> ends;    // value -> the end of its live range, when not 1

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
    IrInst* add(int32_t block, uint8_t op) {
        IrInst* i = ir_append(ir.blocks, block, op);
        i->width = 64;
        return i;
    }
    // dst = parameter word k of n (frame address x29 + 16 + 8 * (n - 1 - k)).
    IrInst* param(int32_t block, int32_t dst, int32_t k, int32_t n) {
        IrInst* i = add(block, IR_LOAD);
        i->dst = dst;
        i->size = 8;
        i->flags = IRF_PARAM;
        i->imm = k;
        i->addr = ir_addr_frame(16 + 8 * (n - 1 - k));
        return i;
    }
    IrInst* ret(int32_t block, int32_t value) {
        IrInst* i = add(block, IR_RET);
        i->a = value;
        if (value >= 0 && ir.values[value].cls == IR_FLOAT) i->flags = IRF_FLOAT;
        return i;
    }
    IrInst* jmp(int32_t block, int32_t target) {
        IrInst* i = add(block, IR_JMP);
        i->target = target;
        return i;
    }
    // The address of a frame slot, x29 + disp.
    IrInst* lea(int32_t block, int32_t dst, IrAddr addr) {
        IrInst* i = add(block, IR_LEA);
        i->dst = dst;
        i->addr = addr;
        return i;
    }
    IrInst* load(int32_t block, int32_t dst, IrAddr addr, int32_t size, bool is_signed = false) {
        IrInst* i = add(block, IR_LOAD);
        i->dst = dst;
        i->addr = addr;
        i->size = (uint8_t)size;
        if (is_signed) i->flags |= IRF_SIGNED;
        return i;
    }
    IrInst* store(int32_t block, int32_t value, IrAddr addr, int32_t size) {
        IrInst* i = add(block, IR_STORE);
        i->a = value;
        i->addr = addr;
        i->size = (uint8_t)size;
        if (value >= 0 && ir.values[value].cls == IR_FLOAT) i->flags |= IRF_FLOAT;
        return i;
    }
    IrInst* store_imm(int32_t block, int64_t imm, IrAddr addr, int32_t size) {
        IrInst* i = add(block, IR_STORE);
        i->flags = IRF_IMM;
        i->imm = imm;
        i->addr = addr;
        i->size = (uint8_t)size;
        return i;
    }
    IrInst* call(int32_t block, uint8_t op, int32_t dst, const std::vector<int32_t>& args,
                 const std::vector<uint32_t>& sizes = {}) {
        IrInst* i = add(block, op);
        i->dst = dst;
        i->argc = (int32_t)args.size();
        i->args = (uint32_t*)xcalloc(args.size() + 1, sizeof(uint32_t));
        for (size_t k = 0; k < args.size(); k++) i->args[k] = (uint32_t)args[k];
        if (op == IR_CALL) {
            i->arg_sizes = (uint32_t*)xcalloc(args.size() + 1, sizeof(uint32_t));
            for (size_t k = 0; k < sizes.size(); k++) i->arg_sizes[k] = sizes[k];
        }
        return i;
    }

    // The assignment the test chose.
    RegAssignment assignment() {
        RegAssignment alloc{};
        alloc.ranges = (LiveRange*)xcalloc(homes.size() + 1, sizeof(LiveRange));
        for (size_t v = 0; v < homes.size(); v++) {
            LiveRange* r = &alloc.ranges[v];
            r->start = 0;
            r->end = homes[v] == NO_HOME ? -1 : ends.count((int32_t)v) ? ends[(int32_t)v] : 1;
            r->reg = homes[v] >= 0 ? homes[v] : -1;
            r->spill_slot = homes[v] < 0 && homes[v] != NO_HOME ? homes[v] : 0;
        }
        alloc.frame_size = frame_size;
        for (auto& s : saves) {
            alloc.callee_saved_used[s.first] = 1;
            alloc.save_slot[s.first] = s.second;
        }
        return alloc;
    }

    // Emits the function as own function decl->name (or as the top-level
    // code for a null decl) at the end of the code; a64_emit_ir_function's answer.
    bool emit(Prog& p, Decl* decl, bool far_branches = false) {
        if (decl) {
            int32_t index = p.index(decl->name);
            EXPECT_GE(index, 0) << decl->name;
            if (index >= 0) p.gen.func_entry[index] = p.gen.code.length;
        }
        RegAssignment alloc = assignment();
        if (order.empty())
            for (int32_t i = 0; i < ir.block_count; i++) order.push_back(i);
        ir.facts = &p.facts->facts;
        ir_block_order = order.data();
        ir_block_order_count = (int32_t)order.size();
        bool done = a64_emit_ir_function(&p.gen, &ir, &alloc, decl, far_branches);
        ir_block_order = nullptr;
        ir_block_order_count = 0;
        free(alloc.ranges);
        return done;
    }
};

// n function names: prefix0, prefix1, ...
inline std::vector<std::string> numbered(const std::string& prefix, size_t n) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; i++) names.push_back(prefix + std::to_string(i));
    return names;
}

// Own functions p.names[i] taking params, each built by build(h, i) and
// emitted in turn; the code span of each.
inline std::vector<std::pair<uint64_t, uint64_t>> emit_functions(Prog& p, const std::vector<std::string>& params,
                                                                 const std::function<void(Hand&, size_t)>& build) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < p.names.size(); i++) {
        Decl* d = p.function(p.names[i], params);
        Hand h;
        build(h, i);
        uint64_t start = p.gen.code.length;
        EXPECT_TRUE(h.emit(p, d)) << p.names[i];
        spans.push_back({start, p.gen.code.length});
    }
    return spans;
}

// Instruction helpers for hand-built functions: a constant in a value with
// the given home, and binary operations on values or with an immediate.
inline int32_t imm(Hand& h, int32_t block, int32_t home, int64_t v) {
    int32_t d = h.value(home);
    IrInst* i = h.add(block, IR_IMM);
    i->dst = d;
    i->imm = v;
    return d;
}

inline IrInst* op(Hand& h, int32_t block, uint8_t code, int32_t d, int32_t a, int32_t b) {
    IrInst* i = h.add(block, code);
    i->dst = d;
    i->a = a;
    i->b = b;
    return i;
}

inline IrInst* op_imm(Hand& h, int32_t block, uint8_t code, int32_t d, int32_t a, int64_t v) {
    IrInst* i = h.add(block, code);
    i->dst = d;
    i->a = a;
    i->imm = v;
    i->flags = IRF_IMM;
    return i;
}

// The instruction word at a code position.
inline uint32_t word_at(const A64Gen& g, uint64_t position) {
    uint32_t w;
    memcpy(&w, g.code.data + position, 4);
    return w;
}

// How many words of [from, to) match word under mask.
inline int count_words(const A64Gen& g, uint64_t from, uint64_t to, uint32_t mask, uint32_t word) {
    int n = 0;
    for (uint64_t p = from; p + 4 <= to; p += 4) n += (word_at(g, p) & mask) == word;
    return n;
}

}  // namespace a64ir
