// The program builder's steps that go through the tree tier: the globals'
// slots, every reachable function, the top-level code with the call of main,
// and the callback entries of functions whose address is taken.
#include <cstring>

#include "arm64/a64_ir.h"
#include "arm64/a64_tree.h"
#include "codegen/backend.h"

namespace {

// Gives each global a place in the data section, then generates machine code, with all steps
// sharing one A64Gen. Globals come first, because their slot count is kept so that the top-level
// step can drop function locals and still find them. Function bodies record their code offsets
// next. The top-level frame then runs the initialisers in source order, calls main and exits.
// Callback entries are separate wrappers that convert arguments and result between the two
// conventions. The loops over declarations and functions stop once gen->failed is set.
void emit(A64Gen* gen, uint32_t word) { a64_emit(gen, word); }

// A top-level statement that declares a global: its name, type and value.
bool declares_global(const Stmt* s, const char** name, TypeRef** type, ExprNode** value) {
    // The declared type wins unless it is absent or inferred, in which case the initialiser's type
    // is used. Without an initialiser the declared type is passed on as it stands, even if null.
    if (s->kind == STMT_VAR) {
        *name = s->name;
        *value = s->init;
        *type = s->decl_type && s->decl_type->kind != TYPE_INFERRED ? s->decl_type : s->init ? s->init->type : s->decl_type;
        return true;
    }
    // Only a declaring assignment to a plain name counts; other assignments give false and are
    // compiled as ordinary statements.
    if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) {
        *name = s->target->name;
        *value = s->value;
        *type = s->target->type;
        return true;
    }
    return false;
}


}  // namespace

void a64_build_globals(A64Gen* gen) {
    for (uint64_t i = 0; i < gen->decls->count && !gen->failed; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind != DECL_STMT || !d->stmt) continue;
        const char* name;
        TypeRef* type;
        ExprNode* value;
        if (!declares_global(d->stmt, &name, &type, &value)) continue;
        gen->cur_file = d->file;
        if (!a64_type_supported(gen, type)) a64_unsupported_type(gen, type, d->stmt->line, d->stmt->column);
        A64LocalSlot* slot = a64_declare_slot(gen, name, type);
        slot->is_global = 1;
        // Padding comes before the offset is read, so the slot starts on an 8-byte boundary: a
        // length of 13 becomes 16, and 16 is the offset. The words stay zero until top-level code
        // stores an initial value.
        data_pad8(&gen->data);
        slot->offset = (int32_t)gen->data.length;
        data_append_zeros(&gen->data, 8 * (uint64_t)slot->words);
    }
    // Slots added after this point are not globals; a64_build_top_level cuts the list back to this
    // count.
    gen->global_slots = gen->slots.count;
}

void a64_build_functions(A64Gen* gen, A64OptFacts* facts) {
    for (uint64_t j = 0; j < gen->func_count && !gen->failed; j++) {
        if (!gen->func_reached[j]) continue;
        // Recorded before either tier runs and used for both, so a refusal by the optimised tier
        // has to leave code.length where it was.
        gen->func_entry[j] = gen->code.length;
        if (facts && a64_try_optimized_tier(gen, facts, gen->func_decls[j])) continue;
        a64_gen_function(gen, gen->func_decls[j]);
    }
}

// The top-level code as a function of its own right after a B over it, which
// the top-level frame then calls. False: nothing of it is left.
static bool optimised_top_level(A64Gen* gen, A64OptFacts* facts) {
    uint64_t jump = gen->code.length;
    emit(gen, 0x14000000u);   // B over the function
    uint64_t start = gen->code.length;
    if (!a64_try_optimized_tier(gen, facts, nullptr)) {
        // Cutting back to the jump removes the B as well, so the tree tier continues directly
        // after the prologue.
        gen->code.length = jump;
        return false;
    }
    // The prologue is already emitted, so without this branch execution would fall into the
    // function's body instead of calling it.
    a64_patch_b26(gen, jump, gen->code.length);
    a64_emit_call_runtime(gen, start);
    return true;
}

void a64_build_top_level(A64Gen* gen, A64OptFacts* facts) {
    gen->vregs_on = 0;
    gen->frame_slot = 0;
    gen->is_internal = 0;
    gen->first_slot = 0;
    a64_emit_prologue(gen, false);
    a64_slots_cut(gen, gen->global_slots);
    bool optimised = facts && optimised_top_level(gen, facts);
    for (uint64_t i = 0; i < gen->decls->count && !gen->failed && !optimised; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind != DECL_STMT || !d->stmt) continue;
        gen->cur_file = d->file;
        const char* name;
        TypeRef* type;
        ExprNode* value;
        if (declares_global(d->stmt, &name, &type, &value)) {
            // A global without a value needs no code, since its data is already zero.
            if (!value) continue;
            // The newest global of that name is the one this statement made.
            A64LocalSlot* slot = a64_find_local(gen, name);
            a64_add_line_entry(gen, gen->cur_file, d->stmt->line);
            a64_emit_set_line(gen, d->stmt->line);
            a64_gen_expr(gen, value);
            if (!gen->failed && slot) a64_store_var(gen, slot->type, -1, slot->offset);
            continue;
        }
        a64_gen_stmt(gen, d->stmt);
    }
    if (gen->failed) return;
    // The call of main and the exit have no source line.
    line_list_end(&gen->lines, gen->code.length);
    gen->cur_file = nullptr;
    int32_t main_index = a64_function_index(gen, "main");
    if (main_index >= 0) {
        if (!gen->release) emit(gen, 0xF801839Fu);   // STUR XZR, [X28, #24]
        const Decl* d = gen->func_decls[main_index];
        // Only an integer result of main becomes the exit status. Otherwise X0 holds no status
        // when main returns, so it is set to 0.
        bool status = d->result && d->result->kind != TYPE_INFERRED && a64_int_info(gen, d->result).is_int;
        a64_emit_call_function(gen, main_index);
        if (!status) a64_emit_mov_imm(gen, A64_X0, 0);
    } else {
        a64_emit_mov_imm(gen, A64_X0, 0);
    }
    a64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
    a64_finish_function(gen);
}

// Callback entry: the platform convention in, the own convention out.
static void callback_entry(A64Gen* gen, const Decl* f, int32_t index) {
    // After these three instructions the caller's stacked arguments start at X29+16. In the 208
    // bytes at SP, X0 to X7 go at 80 and D0 to D7 at 144.
    emit(gen, 0xA9BF7BFDu);   // STP X29, X30, [SP, #-16]!
    emit(gen, 0x910003FDu);   // MOV X29, SP
    emit(gen, 0xD10343FFu);   // SUB SP, SP, #208
    // Has to precede the first write to X28, which the platform's caller expects to get back
    // unchanged.
    a64_emit_save_callee_saved(gen);
    // A caller that already has a block passes it in X16 and the tag XOR that address in X17. On a
    // match X16 goes into X28; otherwise RT_THREAD_ADOPT supplies the block.
    a64_emit_mov_imm(gen, A64_X9, A64_CALLBACK_GUARD_TAG);
    emit(gen, 0xCA100129u);   // EOR X9, X9, X16
    emit(gen, 0xEB11013Fu);   // CMP X9, X17
    uint64_t foreign = gen->code.length;
    emit(gen, 0x54000001u);   // B.NE foreign
    emit(gen, 0xAA1003FCu);   // MOV X28, X16
    uint64_t to_args = gen->code.length;
    emit(gen, 0x14000000u);
    a64_patch_b19(gen, foreign, gen->code.length);
    // The adopt call may overwrite argument registers, so they are saved around it. The offset is
    // encoded in units of 8: i = 2 gives byte 96, encoded as 12.
    for (int i = 0; i < 8; i += 2)   // STP Xi, Xi+1, [SP, #80 + 8i]
        emit(gen, 0xA9000000u | (uint32_t)(i + 1) << 10 | 31u << 5 | (uint32_t)i | (uint32_t)((80 + 8 * i) / 8) << 15);
    for (int i = 0; i < 8; i++) a64_emit_fp_load_store(gen, false, 3, i, A64_SP, 144 + 8 * i);
    a64_emit_call_runtime(gen, gen->rt[RT_THREAD_ADOPT]);
    emit(gen, 0xAA0003FCu);   // MOV X28, X0
    for (int i = 0; i < 8; i += 2)
        emit(gen, 0xA9400000u | (uint32_t)(i + 1) << 10 | 31u << 5 | (uint32_t)i | (uint32_t)((80 + 8 * i) / 8) << 15);
    for (int i = 0; i < 8; i++) a64_emit_fp_load_store(gen, true, 3, i, A64_SP, 144 + 8 * i);
    a64_patch_b26(gen, to_args, gen->code.length);
    int64_t w = 0;
    bool any_two = false;
    for (uint64_t k = 0; k < f->param_count; k++) {
        const TypeRef* t = f->params[k].type;
        w += a64_slot_words(gen, t);
        if (a64_is_aggregate(gen, t) || is_str_or_slice(t)) any_two = true;
    }
    // SP must stay 16-byte aligned: three words take 24 bytes and reserve 32.
    int64_t area = (8 * w + 15) & ~(int64_t)15;
    if (f->param_count) {
        // With such parameters, integer arguments are read back from the frame, so registers used
        // while copying one cannot spoil the next. This must be done before SP moves, hence the
        // added area in the later loads.
        if (any_two)
            for (int i = 0; i < 8; i += 2)
                emit(gen, 0xA9000000u | (uint32_t)(i + 1) << 10 | 31u << 5 | (uint32_t)i |
                              (uint32_t)((80 + 8 * i) / 8) << 15);
        a64_emit_add_imm(gen, A64_SP, A64_SP, -area);
        int32_t next_int = 0, next_float = 0, stacked = 0;
        int64_t before = 0;
        for (uint64_t k = 0; k < f->param_count; k++) {
            const TypeRef* t = f->params[k].type;
            int32_t n = a64_slot_words(gen, t);
            // The first parameter lies highest. With a two-word parameter followed by a one-word
            // one, w is 3 and the offsets are 8 and 0.
            int64_t offset = 8 * (w - n - before);
            before += n;
            int32_t fw = a64_float_width(t);
            // Integer and float registers are counted separately, and a float is moved to X9 as
            // its bit pattern.
            if (fw && next_float < 8) {
                emit(gen, (fw == 64 ? 0x9E660000u : 0x1E260000u) | (uint32_t)next_float << 5 | 9);
                next_float++;
            } else if (!fw && next_int < 8) {
                if (any_two) a64_emit_load_store(gen, true, 3, false, A64_X9, A64_SP, area + 80 + 8 * next_int);
                else a64_emit_mov(gen, A64_X9, next_int);
                next_int++;
            } else {
                a64_emit_load_store(gen, true, 3, false, A64_X9, A64_X29, 16 + 8 * (int64_t)stacked);
                stacked++;
                // The upper half of a stacked 32-bit float's slot is unspecified, so it is
                // cleared.
                if (fw == 32) emit(gen, 0x2A0903E9u);   // MOV W9, W9
            }
            if (a64_is_aggregate(gen, t)) {
                a64_emit_add_imm(gen, A64_X16, A64_SP, offset);
                a64_emit_copy(gen, A64_X9, a64_layout_size(gen, t));
            } else if (is_str_or_slice(t)) {
                emit(gen, 0xF940012Au);   // LDR X10, [X9]
                emit(gen, 0xF940052Bu);   // LDR X11, [X9, #8]
                a64_emit_load_store(gen, false, 3, false, A64_X10, A64_SP, offset);
                a64_emit_load_store(gen, false, 3, false, A64_X11, A64_SP, offset + 8);
            } else {
                IntInfo info = a64_int_info(gen, t);
                // The platform leaves the unused upper bits of narrow arguments undefined, so they
                // are filled in here.
                if (a64_type_is(t, "bool")) emit(gen, 0x53001D29u);
                else if (info.is_int && info.bits < 64) a64_emit_extend(gen, A64_X9, A64_X9, info.bits, info.is_signed);
                a64_emit_load_store(gen, false, 3, false, A64_X9, A64_SP, offset);
                if (n == 2) a64_emit_load_store(gen, false, 3, false, A64_XZR, A64_SP, offset + 8);
            }
        }
    }
    a64_emit_call_function(gen, index);
    if (f->param_count) a64_emit_add_imm(gen, A64_SP, A64_SP, area);
    // The function returns a float as bits in X0, while the platform expects it in D0 or S0.
    int32_t rw = a64_float_width(f->result);
    if (rw == 64) emit(gen, 0x9E670000u);
    else if (rw == 32) emit(gen, 0x1E270000u);
    a64_emit_restore_callee_saved(gen);
    a64_emit_return(gen);
}

void a64_build_callback_entries(A64Gen* gen) {
    for (uint64_t j = 0; j < gen->func_count && !gen->failed; j++) {
        if (!gen->func_address_taken[j]) continue;
        gen->func_callback_entry[j] = gen->code.length;
        callback_entry(gen, gen->func_decls[j], (int32_t)j);
    }
}
