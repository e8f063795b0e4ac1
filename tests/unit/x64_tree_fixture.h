// Corvane programs compiled by the tree tier and run: the text is parsed and
// checked as a main source, then built the way the x86-64 program builder
// builds it (data layout, runtime, globals, every own function, start-up,
// top-level code, the call of main, entry wrappers), written as a static
// ELF64 executable by the runtime tests' fixture and started.
#pragma once
#include "x64_program_fixture.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "check/check.h"
#include "codegen/analyses.h"
#include "front/include.h"

namespace x64tree {

using namespace x64prog;

// The checker's errors (its warnings are of no concern here).
inline void collect_report(Severity severity, const char*, const char*, int32_t line, int32_t column,
                           const char* message, void* data) {
    // Keeps severity 1 alone, stored as "line:column: message" without the file name; data must be
    // the string vector that was registered with the callback.
    if (severity == 1)
        ((std::vector<std::string>*)data)->push_back(std::to_string(line) + ":" + std::to_string(column) + ": " +
                                                 message);
}

// The hooks run in the order after_check, renames, before_functions, and none of them runs when
// the program does not check.
struct Options {
    // Goes to the checker and the generator alike, so both work for the same system; 1 also makes
    // build() add the KERNEL32 imports.
    uint32_t target = 0;
    bool release = false;
    bool unchecked = false;
    // Functions renamed after checking (such as a stand-in for __rt.chain,
    // which a program cannot name itself).
    std::vector<std::pair<std::string, std::string>> renames;
    // Called after the runtime is emitted and before the functions: a test's
    // hand-written machine code.
    std::function<void(X64Gen*)> before_functions;
    // Called between checking and building.
    std::function<void()> after_check;
    // Expand the program's includes (shader blocks among them) before checking.
    bool includes = false;
};

// The constructor parses, checks and builds; run() then links the result and starts it. gen holds
// pointers into decls and into the storage of functions, so a Tree has to stay where it was made,
// and neither list may change once build() has taken them.
struct Tree {
    X64Gen gen{};
    DeclList decls{};
    std::vector<std::string> reports;
    std::vector<Decl*> functions;   // by own function index
    // Code offset returned by x64_emit_startup; it stays 0 when a function fails to generate.
    uint64_t entry = 0;
    uint64_t functions_end = 0;     // where the start-up code begins
    uint64_t top_start = 0;         // the top-level code, after the start-up code
    // The entry wrappers of address-taken functions come after this offset, so they are not part
    // of a top-level listing.
    uint64_t top_end = 0;
    // Set before build(), so it says nothing about code generation: gen.failed has to be looked at
    // as well.
    bool checked = false;

    // On a parse or check error the constructor records a test failure and returns early, leaving
    // gen zeroed and checked false; run() then gives status -1 instead of starting anything.
    explicit Tree(const std::string& text, const Options& options = Options()) {
        diag_reset();
        diag_set_callback(collect_report, &reports);
        bool ok = true;
        decls = parse_source("main.cv", text.c_str(), nullptr, &ok);
        // The main source's declarations carry no file of their own. Clearing comes before the
        // includes are expanded, so it touches nothing that the expansion brings in.
        for (uint64_t i = 0; i < decls.count; i++) decls.items[i]->file = nullptr;
        if (ok && options.includes) {
            // The expansion is a new list. The old one is freed at once and replaced, which leaves
            // the destructor a single list to free.
            DeclList expanded = resolve_includes(&decls, "main.cv", &ok);
            decl_list_free(&decls);
            decls = expanded;
        }
        if (ok) {
            layout_cache_reset();
            Checker checker = {};
            checker_init(&checker);
            checker.target = checker_target_of(64, options.target == 1, options.target == 2);
            checker_register_builtins(&checker);
            check_program(&checker, &decls);
            ok = checker.error_count == 0;
            checker_free(&checker);
        }
        // The callback points at this object's reports, so it must be gone before the Tree is;
        // only errors raised while parsing, expanding and checking are collected.
        diag_set_callback(nullptr, nullptr);
        diag_reset();
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a constructor; the
        // return below does the stopping. Without a collected report the failure is shown as a
        // parse error.
        EXPECT_TRUE(ok && reports.empty()) << "the program does not check: "
                                           << (reports.empty() ? std::string("parse error") : reports[0]);
        if (!ok) return;
        checked = true;
        if (options.after_check) options.after_check();
        // Has to come before build(), which takes the name pointers into gen.func_names.
        for (const auto& rename : options.renames)
            for (uint64_t i = 0; i < decls.count; i++) {
                Decl* d = decls.items[i];
                if (d->kind == DECL_FN && d->name && rename.first == d->name) {
                    // The declaration owns its name on the heap, so the old text is freed and the
                    // new one is a heap copy too.
                    free(d->name);
                    d->name = xstrdup(rename.second.c_str());
                }
            }
        build(options);
    }
    ~Tree() {
        x64_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
    }

    // Gives the position in functions, or a negative number when no own function has that name.
    int32_t index(const char* name) { return x64_function_index(&gen, name); }

    // The code of an own function, from its entry to the next one's.
    std::pair<uint64_t, uint64_t> range(const char* name) {
        int32_t i = index(name);
        EXPECT_GE(i, 0) << name;
        if (i < 0) return {0, 0};
        // The end is the nearest entry above start, or functions_end for the last function. With
        // entries 100, 160 and 220 and functions_end 300, the second function is [160, 220) and
        // the third [220, 300).
        uint64_t start = gen.func_entry[i], end = functions_end;
        for (uint64_t k = 0; k < gen.func_count; k++)
            if (gen.func_entry[k] > start && gen.func_entry[k] < end) end = gen.func_entry[k];
        return {start, end};
    }
    // objdump's reading of an own function (or, for null, the top-level code),
    // one instruction a line.
    std::string listing(const char* name) {
        auto [start, end] = name ? range(name) : std::pair<uint64_t, uint64_t>(top_start, top_end);
        std::string out;
        for (const Insn& insn : disassemble(gen.code.data + start, end - start)) out += insn.text + "\n";
        return out;
    }
    // The bytes of an own function (or, for null, the top-level code), "48 8B ...".
    std::string bytes(const char* name) {
        auto [start, end] = name ? range(name) : std::pair<uint64_t, uint64_t>(top_start, top_end);
        return hex_bytes(gen, start, end);
    }
    // Call fixups that call own function index from code in [start, end).
    int calls_of(int32_t callee, uint64_t start, uint64_t end) const {
        // A call that was expanded in place leaves no fixup, so a result of 0 shows that the
        // callee was inlined in that range.
        int n = 0;
        for (uint64_t i = 0; i < gen.call_fixups.count; i++) {
            const Fixup& f = gen.call_fixups.items[i];
            n += f.target == callee && f.position >= start && f.position < end;
        }
        return n;
    }

    Outcome run(const std::string& shell_prefix = "", const std::string& arguments = "") {
        EXPECT_TRUE(checked);
        EXPECT_FALSE(gen.failed) << gen.error_text;
        if (!checked || gen.failed) return Outcome{"", "", -1};
        // The image is made from gen as it stands now, so a test that patches code or data bytes
        // must do it before calling run().
        Layout l = layout_of(gen);
        resolve(&gen, l);
        return run_image(elf_image(gen, l, entry, 0), shell_prefix, arguments);
    }

private:
    void zeros(uint64_t n) {
        static const uint8_t z[64] = {0};
        // Appends in pieces of at most 64 bytes: 120 becomes 64 and 56.
        while (n) {
            uint64_t k = n < 64 ? n : 64;
            buf_append(&gen.data, z, k);
            n -= k;
        }
    }
    // The outer remainder keeps an aligned length unchanged: 13 gets 3 bytes and becomes 16, while
    // 16 gets none.
    void align8() { zeros((8 - gen.data.length % 8) % 8); }

    // Recognizes both forms of a top-level variable: a var statement and an assignment that
    // declares its name. build() asks twice, first to reserve storage and later to store the
    // value, so both passes must get the same answer. The value may be null; on false the outputs
    // are left unset.
    static bool top_level_global(const Stmt* s, const char** name, TypeRef** type, ExprNode** value) {
        if (s->kind == STMT_VAR) {
            *name = s->name;
            *type = s->decl_type && s->decl_type->kind != TYPE_INFERRED ? s->decl_type
                    : s->init                                           ? s->init->type
                                                                        : s->decl_type;
            *value = s->init;
            return true;
        }
        if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) {
            *name = s->target->name;
            *type = s->target->type ? s->target->type : s->value->type;
            *value = s->value;
            return true;
        }
        return false;
    }

    // Data offsets and code offsets are fixed in the order things are appended here: runtime data,
    // runtime code, globals, functions, start-up, top-level code, wrappers. Later steps use
    // offsets recorded by earlier ones, so the order matters.
    void build(const Options& options) {
        layout_cache_reset();
        TargetBuild settings = {};
        settings.os_kind = (int32_t)options.target;
        settings.release = options.release;
        settings.unchecked = options.unchecked;
        settings.main_source = "main.cv";
        settings.image_base = 0x100000;
        settings.stack_size = 65536;
        build_take_settings(&gen, &settings);
        gen.target = options.target;
        gen.decls = &decls;
        gen.exit_import = -1;

        for (uint64_t i = 0; i < decls.count; i++) {
            Decl* d = decls.items[i];
            // Generic and library functions are left out; the position in this list is the
            // function index used everywhere else.
            if (d->kind == DECL_FN && !d->type_param_count && !d->library) functions.push_back(d);
        }
        uint64_t largest = 0;
        for (Decl* d : functions)
            if (x64_is_aggregate(&gen, d->result)) {
                uint64_t size = (uint64_t)x64_size_of(gen.target, &decls, d->result);
                if (size > largest) largest = size;
            }
        // These 120 bytes put the runtime block at block_offset, and the chain data starts 16
        // bytes into it, at 136. The three numbers have to change together.
        zeros(120);
        gen.block_size = x64_block_size(largest);
        gen.block_offset = 120;
        gen.chain_offset = 136;
        zeros(gen.block_size);
        align8();
        gen.tls_slot_offset = gen.data.length;
        zeros(8);
        if (gen.target == 1)
            for (int i = 0; i < X64_KERNEL32_IMPORT_COUNT; i++)
                x64_import(&gen, "KERNEL32.dll", kernel32_imports[i]);
        align8();
        gen.boot_offset = gen.data.length;
        zeros(16);

        size_t n = functions.size();
        gen.func_count = (int32_t)n;
        // One element more than needed, so that a program without functions still gets real
        // arrays.
        gen.func_names = (const char**)xcalloc(n + 1, sizeof(const char*));
        gen.func_entry = (uint64_t*)xcalloc(n + 1, sizeof(uint64_t));
        gen.fast_offsets = (int64_t*)xcalloc(n + 1, sizeof(int64_t));
        gen.func_callback_entry = (uint64_t*)xcalloc(n + 1, sizeof(uint64_t));
        gen.func_address_taken = (uint8_t*)xcalloc(n + 1, 1);
        gen.func_reached = (uint8_t*)xcalloc(n + 1, 1);
        for (size_t i = 0; i < n; i++) {
            gen.func_names[i] = functions[i]->name;
            gen.func_reached[i] = 1;
        }
        gen.func_decls = functions.data();

        x64_emit_runtime(&gen);
        x64_emit_os_mem_routines(&gen);
        if (options.before_functions) options.before_functions(&gen);

        // Globals are declared before any function is generated, so function bodies can find them
        // by name.
        for (uint64_t i = 0; i < decls.count; i++) {
            const Decl* d = decls.items[i];
            const char* name;
            TypeRef* type;
            ExprNode* value;
            if (d->kind != DECL_STMT || !top_level_global(d->stmt, &name, &type, &value)) continue;
            LocalVar* var = x64_declare_local(&gen, name, type);
            var->is_global = 1;
            align8();
            var->offset = (int32_t)gen.data.length;
            // The second word of a value that takes two slots: a global at 200 with two slots has
            // offset 200 and offset2 208, and 16 zero bytes are reserved.
            var->offset2 = var->offset + 8;
            zeros((uint64_t)var->slots * 8);
        }
        gen.global_count = gen.local_count;
        gen.inline_state = (uint8_t*)xcalloc(n + 1, 1);
        gen.inline_decl = (Decl**)xcalloc(n + 1, sizeof(Decl*));

        for (size_t i = 0; i < n && !gen.failed; i++) {
            gen.func_entry[i] = gen.code.length;
            x64_gen_function(&gen, functions[i]);
        }
        functions_end = gen.code.length;
        if (gen.failed) return;
        entry = x64_emit_startup(&gen);

        top_start = gen.code.length;
        x64_emit_prologue(&gen, nullptr);
        // Drops what the function bodies declared and keeps the globals, which are the first
        // global_count entries.
        x64_locals_cut(&gen, gen.global_count);
        for (uint64_t i = 0; i < decls.count && !gen.failed; i++) {
            const Decl* d = decls.items[i];
            if (d->kind != DECL_STMT) continue;
            gen.cur_file = d->file;
            const char* name;
            TypeRef* type;
            ExprNode* value;
            if (top_level_global(d->stmt, &name, &type, &value)) {
                // Without an initial value the zero bytes reserved above are the value, and no
                // code is needed.
                if (!value) continue;
                // The line is set before the value is computed, so an error inside the initial
                // value is reported at this statement.
                x64_gen_stmt_line(&gen, d->stmt);
                x64_gen_expr(&gen, value);
                x64_store_var(&gen, x64_find_local(&gen, name));
                continue;
            }
            x64_gen_stmt(&gen, d->stmt);
        }
        int32_t main_index = index("main");
        if (main_index >= 0) {
            if (!gen.release) {
                x64_emit_load_runtime_block(&gen, X64_RCX);
                // mov qword [rcx+0x18], 0. Offset 24 in the block is the chain's second word (120
                // + 24 = 136 + 8), the top-level line; it is cleared because main is not called
                // from a source line.
                buf_emit_bytes(&gen.code, 8, 0x48, 0xC7, 0x41, 0x18, 0, 0, 0, 0);
            }
            x64_emit_call_function(&gen, main_index);
            IntInfo info = x64_int_info(&gen, functions[main_index]->result);
            // mov edi, eax: an integer result of main becomes the exit status. In the other cases
            // edi is set to 0.
            if (info.is_int && functions[main_index]->result->kind != TYPE_INFERRED)
                buf_emit_bytes(&gen.code, 2, 0x89, 0xC7);
            else
                buf_emit_bytes(&gen.code, 5, 0xBF, 0, 0, 0, 0);
        } else {
            buf_emit_bytes(&gen.code, 5, 0xBF, 0, 0, 0, 0);
        }
        x64_emit_call_runtime(&gen, gen.rt[RT_EXIT]);
        x64_finish_function(&gen);
        top_end = gen.code.length;

        for (size_t i = 0; i < n && !gen.failed; i++)
            if (gen.func_address_taken[i]) x64_emit_entry_wrapper(&gen, (int32_t)i, functions[i]);
        for (uint64_t i = 0; i < gen.fnaddr_fixups.count; i++) {
            const Fixup& f = gen.fnaddr_fixups.items[i];
            // The displacement counts from the end of its 4-byte field: a wrapper at 5000 and a
            // field at 1200 give 5000 - 1200 - 4 = 3796. Patching waits until here because the
            // wrapper entries are known only after the loop above.
            put32(gen.code.data + f.position, (uint32_t)(gen.func_callback_entry[f.target] - f.position - 4));
        }
    }
};

}  // namespace x64tree
