// Programs for the expression compiler's tests: a Corvane text parsed and
// checked for real, and its top-level statements compiled by a small
// statement compiler of the test's own (variables, assignments, prints and
// if chains) around the expression compiler, so that the trees are the ones
// the checker really makes. The program runs as a static Linux executable
// with the runtime routines and start-up code; its output, errors and status
// are compared.
//
// Variables whose names begin with "g_" are globals (data section), "reg_"
// register variables (r12 to r15), any other name a frame slot.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "x64/x64.h"
#include "driver/driver.h"
#include "front/include.h"
#include "x64_program_fixture.h"

namespace x64expr {

using x64prog::Outcome;

inline void collect_report(Severity, const char*, const char*, int32_t line, int32_t column, const char* message,
                           void* data) {
    ((std::vector<std::string>*)data)
        ->push_back(std::to_string(line) + ":" + std::to_string(column) + ": " + message);
}

struct Program {
    X64Gen gen{};
    DeclList decls{};
    std::vector<std::string> reports;
    std::vector<const char*> function_names;
    int32_t next_register = 12;
    uint64_t frame_size_position = 0;

    // Parses and checks the text for a 64-bit target (Linux, or Windows for
    // target 1), and prepares the context as the program builder does.
    explicit Program(const std::string& text, uint32_t target = 0, bool unchecked = false) {
        diag_reset();
        diag_set_callback(collect_report, &reports);
        layout_cache_reset();
        bool parsed = true;
        decls = parse_source("t.cv", text.c_str(), nullptr, &parsed);
        EXPECT_TRUE(parsed) << text;
        if (parsed) {
            Checker checker = {};
            checker_init(&checker);
            checker.target = checker_target_of(64, target == 1, 0);
            checker_register_builtins(&checker);
            check_program(&checker, &decls);
            checker_free(&checker);
        }
        diag_set_callback(nullptr, nullptr);
        layout_cache_reset();
        for (uint64_t i = 0; i < decls.count; i++) {
            Decl* d = decls.items[i];
            if (d->kind == DECL_FN && !d->library && !d->type_params) function_names.push_back(d->name);
        }
        gen.target = target;
        gen.decls = &decls;
        gen.exit_import = -1;
        gen.unchecked = unchecked;
        zeros(120);
        gen.block_size = x64_block_size(0);
        gen.block_offset = 120;
        gen.chain_offset = 136;
        zeros(gen.block_size);
        align8();
        gen.tls_slot_offset = gen.data.length;
        zeros(8);
        align8();
        gen.boot_offset = gen.data.length;
        zeros(16);
        size_t n = function_names.size();
        gen.func_count = (int32_t)n;
        gen.func_names = (const char**)xcalloc(n + 1, sizeof(const char*));
        gen.func_entry = (uint64_t*)xcalloc(n + 1, sizeof(uint64_t));
        gen.func_address_taken = (uint8_t*)xcalloc(n + 1, 1);
        for (size_t i = 0; i < n; i++) gen.func_names[i] = function_names[i];
    }
    // The function of that name, or null.
    Decl* function(const char* name) const {
        for (uint64_t i = 0; i < decls.count; i++) {
            Decl* d = decls.items[i];
            if (d->kind == DECL_FN && d->name && strcmp(d->name, name) == 0) return d;
        }
        return nullptr;
    }
    ~Program() {
        x64_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
        diag_reset();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void zeros(uint64_t n) {
        static const uint8_t z[256] = {0};
        while (n) {
            uint64_t k = n < 256 ? n : 256;
            buf_append(&gen.data, z, k);
            n -= k;
        }
    }
    void align8() { zeros((8 - gen.data.length % 8) % 8); }

    // ---- the statement compiler of the tests -------------------------------------------

    int32_t slots_of(const TypeRef* type) {
        if (is_str_or_slice(type)) return 2;
        if (x64_is_aggregate(&gen, type)) {
            int32_t size = x64_layout_size(&gen, type);
            return size ? (size + 7) / 8 : 1;
        }
        return 1;
    }

    LocalVar* declare(const char* name, TypeRef* type) {
        LocalVar v{};
        v.name = name;
        v.type = type;
        v.slots = slots_of(type);
        if (strncmp(name, "g_", 2) == 0) {
            align8();
            v.is_global = 1;
            v.offset = (int32_t)gen.data.length;
            v.offset2 = v.offset + 8;
            zeros(8 * (uint64_t)v.slots);
        } else if (strncmp(name, "reg_", 4) == 0 && v.slots == 1 && !x64_is_aggregate(&gen, type)) {
            v.reg = next_register++;
        } else {
            gen.frame_slots += v.slots;
            v.offset = -8 * gen.frame_slots;
            v.offset2 = v.offset + 8;
        }
        return x64_local_add(&gen, &v);
    }

    void store(const LocalVar* v) {
        ByteBuf* c = &gen.code;
        if (x64_is_aggregate(&gen, v->type)) {
            if (v->is_global) {
                buf_emit_bytes(c, 3, 0x48, 0x8D, 0x3D);
                x64_emit_data_address(&gen, v->offset);
            } else {
                buf_emit_bytes(c, 3, 0x48, 0x8D, 0xBD);
                buf_append_u32(c, (uint32_t)v->offset);
            }
            x64_emit_copy_bytes(&gen, (uint32_t)x64_layout_size(&gen, v->type));
        } else if (v->reg) {
            buf_emit_bytes(c, 3, 0x49, 0x89, 0xC0 | (v->reg & 7));
        } else if (v->is_global) {
            buf_emit_bytes(c, 3, 0x48, 0x89, 0x05);
            x64_emit_data_address(&gen, v->offset);
            if (v->slots == 2) {
                buf_emit_bytes(c, 3, 0x48, 0x89, 0x15);
                x64_emit_data_address(&gen, v->offset2);
            }
        } else {
            buf_emit_bytes(c, 3, 0x48, 0x89, 0x85);
            buf_append_u32(c, (uint32_t)v->offset);
            if (v->slots == 2) {
                buf_emit_bytes(c, 3, 0x48, 0x89, 0x95);
                buf_append_u32(c, (uint32_t)v->offset2);
            }
        }
    }

    void print(const ExprNode* arg, const char* builtin) {
        x64_gen_expr(&gen, arg);
        if (strcmp(builtin, "print_bool") == 0) {
            x64_emit_call_runtime(&gen, gen.rt[RT_PRINT_BOOL]);
        } else if (strcmp(builtin, "print_str") == 0) {
            x64_emit_call_runtime(&gen, gen.rt[RT_PRINT_STR]);
        } else {
            IntInfo info = x64_int_info(&gen, arg->type);
            x64_emit_call_runtime(&gen, info.is_int && !info.is_signed ? gen.rt[RT_PRINT_UINT] : gen.rt[RT_PRINT_INT]);
        }
    }

    void statement(const Stmt* s) {
        if (gen.failed || !s) return;
        ByteBuf* c = &gen.code;
        switch (s->kind) {
        case STMT_VAR: {
            TypeRef* type = s->decl_type && s->decl_type->kind != TYPE_INFERRED ? s->decl_type
                                                                               : (s->init ? s->init->type : nullptr);
            if (s->init) {
                x64_gen_expr(&gen, s->init);
            } else {
                buf_emit_bytes(c, 4, 0x31, 0xC0, 0x31, 0xD2);   // xor eax, eax; xor edx, edx
            }
            LocalVar* v = declare(s->name, type);
            if (!s->init && x64_is_aggregate(&gen, type)) return;   // a fresh frame is zero enough here
            store(v);
            return;
        }
        case STMT_ASSIGN:
            if (s->target->kind == EXPR_IDENT) {
                x64_gen_expr(&gen, s->value);
                LocalVar* v = x64_find_local(&gen, s->target->name);
                ASSERT_NE(v, nullptr) << s->target->name;
                store(v);
            } else {
                x64_gen_expr(&gen, s->value);
                buf_emit_bytes(c, 2, 0x52, 0x50);               // push rdx; push rax
                if (s->target->kind == EXPR_UNARY) {
                    x64_gen_expr(&gen, s->target->operand);
                    x64_emit_mov_rcx_rax(&gen);
                } else {
                    x64_gen_address(&gen, s->target);
                }
                buf_emit_bytes(c, 2, 0x58, 0x5A);               // pop rax; pop rdx
                x64_emit_store_typed(&gen, s->target->type);
            }
            return;
        case STMT_EXPR: {
            const ExprNode* e = s->expr;
            if (e->kind == EXPR_CALL && e->callee->kind == EXPR_IDENT && strncmp(e->callee->name, "print_", 6) == 0) {
                print(e->args[0], e->callee->name);
                return;
            }
            x64_gen_expr(&gen, e);
            return;
        }
        case STMT_IF: {
            U64Vec end{};
            for (uint64_t i = 0; i < s->arm_count; i++) {
                U64Vec next{};
                x64_gen_cond_jump(&gen, s->arms[i].cond, 0, &next);
                statement(s->arms[i].block);
                u64vec_push(&end, x64_emit_jmp_placeholder(&gen));
                x64_patch_jumps(&gen, &next);
            }
            statement(s->else_block);
            x64_patch_jumps(&gen, &end);
            return;
        }
        case STMT_BLOCK:
            for (uint64_t i = 0; i < s->stmt_count; i++) statement(s->stmts[i]);
            return;
        default:
            ADD_FAILURE() << "the test compiler has no statement kind " << s->kind;
            return;
        }
    }

    // The runtime, the start-up code and the top-level statements in a frame
    // of their own, ending with status 0. Returns the entry point.
    uint64_t compile() {
        EXPECT_TRUE(reports.empty()) << reports[0];
        x64_emit_runtime(&gen);
        x64_emit_os_mem_routines(&gen);
        uint64_t entry = x64_emit_startup(&gen);
        buf_emit_bytes(&gen.code, 4, 0x55, 0x48, 0x89, 0xE5);      // push rbp; mov rbp, rsp
        buf_emit_bytes(&gen.code, 3, 0x48, 0x81, 0xEC);            // sub rsp, frame
        frame_size_position = gen.code.length;
        buf_append_u32(&gen.code, 0);
        for (uint64_t i = 0; i < decls.count; i++)
            if (decls.items[i]->kind == DECL_STMT) statement(decls.items[i]->stmt);
        uint32_t frame = (uint32_t)((gen.frame_slots * 8 + 15) & ~15);
        memcpy(gen.code.data + frame_size_position, &frame, 4);
        buf_emit_bytes(&gen.code, 5, 0xBF, 0, 0, 0, 0);            // mov edi, 0
        x64_emit_call_runtime(&gen, gen.rt[RT_EXIT]);
        return entry;
    }

    Outcome run() {
        uint64_t entry = compile();
        EXPECT_FALSE(gen.failed) << gen.error_text;
        if (gen.failed) return Outcome{"", gen.error_text, -1};
        x64prog::Layout l = x64prog::layout_of(gen);
        x64prog::resolve(&gen, l);
        return x64prog::run_image(x64prog::elf_image(gen, l, entry, 0));
    }

    // The first top-level statement's expression (a var's initial value, or
    // an expression statement's call argument or expression).
    const ExprNode* expr(uint64_t statement_index = 0) {
        uint64_t seen = 0;
        for (uint64_t i = 0; i < decls.count; i++) {
            if (decls.items[i]->kind != DECL_STMT) continue;
            if (seen++ != statement_index) continue;
            const Stmt* s = decls.items[i]->stmt;
            if (s->kind == STMT_VAR) return s->init;
            if (s->kind == STMT_EXPR) {
                const ExprNode* e = s->expr;
                if (e->kind == EXPR_CALL && e->arg_count == 1) return e->args[0];
                return e;
            }
        }
        return nullptr;
    }
};

// The bytes as "48 8B 85 F8 FF FF FF" (upper case).
inline std::string hex(const uint8_t* bytes, uint64_t count) {
    std::string s;
    char b[4];
    for (uint64_t i = 0; i < count; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// Whether bytes match a pattern of hex pairs, "??" matching any byte; spaces
// and '|' separate, and are otherwise ignored.
inline bool bytes_match(const std::string& actual, const std::string& pattern) {
    std::vector<std::string> a, p;
    auto split = [](const std::string& text, std::vector<std::string>& out) {
        std::string item;
        for (char ch : text) {
            if (ch == ' ' || ch == '|') {
                if (!item.empty()) out.push_back(item);
                item.clear();
            } else {
                item += (char)toupper((unsigned char)ch);
            }
        }
        if (!item.empty()) out.push_back(item);
    };
    split(actual, a);
    split(pattern, p);
    if (a.size() != p.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (p[i] != "??" && p[i] != a[i]) return false;
    return true;
}

}  // namespace x64expr
