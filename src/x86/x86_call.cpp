// Calls of the x86-32 tree tier: what a call calls (a function value, a
// runtime primitive, an extern, a built-in, an own function), the own calling
// convention (8-byte stack slots, the caller removes them), and the C
// convention for externs and function values, which works for cdecl and
// stdcall callees alike.
#include <cstdlib>
#include <cstring>

#include "codegen/analyses.h"
#include "codegen/call_dispatch.h"
#include "codegen/lookups.h"
#include "codegen/runtime_common.h"
#include "x86/x86_operators.h"

int32_t x86_name_index(X86Gen* gen, const char* name) { return x86_function_index(gen, name); }

// The aggregate result of a call, handed back as the address of the callee's
// result area (which the next call reuses), copied into new frame slots: eax =
// the copy.
static void copy_result_to_frame(X86Gen* gen, const TypeRef* type) {
    int32_t size = x86_layout_size(gen, type);
    int32_t base = x86_take_frame_words(gen, ((int64_t)size + 7) / 8);
    buf_emit_bytes(&gen->code, 2, 0x89, 0xC6);                     // mov esi, eax
    x86_emit_ebp_op(gen, 0x8D, X86_EDI, base);                     // lea edi, [ebp + base]
    x86_emit_copy_bytes(gen, (uint32_t)size);
    x86_emit_ebp_op(gen, 0x8D, X86_EAX, base);                     // lea eax, [ebp + base]
}

static bool check_c_argument_count(X86Gen* gen, ExprNode* const* args, uint64_t count) {
    if (count <= 64) return true;
    x86_error(gen, args[64]->line, args[64]->column, "a call into C can pass at most 64 arguments");
    return false;
}

// ---- the C convention ---------------------------------------------------------------------

void x86_gen_c_call(X86Gen* gen, bool has_function_value, int64_t import_index, ExprNode* const* args,
                    uint64_t count, TypeRef* const* params, const TypeRef* result) {
    if (gen->failed || !check_c_argument_count(gen, args, count)) return;
    ByteBuf* c = &gen->code;
    for (uint64_t k = 0; k < count && !gen->failed; k++) {
        const TypeRef* param = params ? params[k] : nullptr;
        x86_gen_expr(gen, args[k]);
        if (has_function_value && (is_str_or_slice(param) || x86_is_aggregate(gen, param))) {
            // An own function reached through a function value takes such an
            // argument by address, from the caller's frame.
            if (is_str_or_slice(param)) {
                int32_t base = x86_take_frame_words(gen, 1);
                x86_emit_ebp_op(gen, 0x89, X86_EAX, base);         // mov [ebp + base], eax
                x86_emit_ebp_op(gen, 0x89, X86_EDX, base + 4);     // mov [ebp + base + 4], edx
                x86_emit_ebp_op(gen, 0x8D, X86_EAX, base);         // lea eax, [ebp + base]
            } else {
                int32_t size = x86_layout_size(gen, param);
                int32_t base = x86_take_frame_words(gen, ((int64_t)size + 7) / 8);
                buf_emit_bytes(c, 2, 0x89, 0xC6);                  // mov esi, eax
                x86_emit_ebp_op(gen, 0x8D, X86_EDI, base);         // lea edi, [ebp + base]
                x86_emit_load_imm(gen, X86_ECX, (uint32_t)size);
                buf_emit_bytes(c, 2, 0xF3, 0xA4);                  // rep movsb
                x86_emit_ebp_op(gen, 0x8D, X86_EAX, base);         // lea eax, [ebp + base]
            }
        }
        x86_emit_push_pair(gen);
    }
    if (gen->failed) return;

    // ebx marks the pushed values: value k's low word is at [ebx + 4 + 8 (n - 1 - k)].
    buf_emit_bytes(c, 3, 0x53, 0x89, 0xE3);                        // push ebx; mov ebx, esp
    uint32_t offsets[64];
    uint32_t total = 0;
    for (uint64_t k = 0; k < count; k++) {
        offsets[k] = total;
        const TypeRef* param = params ? params[k] : nullptr;
        total += param && x86_value_class(gen, param) == X86_CLASS_PAIR ? 8 : 4;
    }
    if (total) x86_emit_alu_imm(gen, 5, X86_ESP, total);           // sub esp, total
    buf_emit_bytes(c, 6, 0x81, 0xE4, 0xF0, 0xFF, 0xFF, 0xFF);      // and esp, -16
    for (uint64_t k = 0; k < count; k++) {
        int32_t from = (int32_t)(4 + 8 * (count - 1 - k));
        const TypeRef* param = params ? params[k] : nullptr;
        int32_t words = param && x86_value_class(gen, param) == X86_CLASS_PAIR ? 2 : 1;
        for (int32_t w = 0; w < words; w++) {
            x86_emit_load32(gen, X86_EAX, X86_EBX, from + 4 * w);  // mov eax, [ebx + ...]
            buf_emit_bytes(c, 1, 0x89);                            // mov [esp + A(k)], eax
            x86_emit_modrm_mem(gen, X86_EAX, X86_ESP, (int32_t)offsets[k] + 4 * w);
        }
    }
    if (has_function_value) {
        buf_emit_bytes(c, 1, 0xFF);                                // call [ebx + 8n + 4]
        x86_emit_modrm_mem(gen, 2, X86_EBX, (int32_t)(8 * count + 4));
    } else {
        buf_emit_bytes(c, 2, 0xFF, 0x15);                          // call [import slot]
        x86_add_import_fixup(gen, import_index);
    }
    buf_emit_bytes(c, 3, 0x89, 0xDC, 0x5B);                        // mov esp, ebx; pop ebx
    uint32_t pushed = (uint32_t)(8 * count + (has_function_value ? 8 : 0));
    if (pushed) x86_emit_alu_imm(gen, 0, X86_ESP, pushed);         // add esp, pushed

    if (x86_type_is(result, "f64")) {
        x86_emit_sub_esp(gen, 8);
        buf_emit_bytes(c, 5, 0xDD, 0x1C, 0x24, 0x58, 0x5A);        // fstp qword [esp]; pop eax; pop edx
    } else if (x86_type_is(result, "f32")) {
        x86_emit_sub_esp(gen, 4);
        buf_emit_bytes(c, 4, 0xD9, 0x1C, 0x24, 0x58);              // fstp dword [esp]; pop eax
    } else if (x86_type_is(result, "bool")) {
        buf_emit_bytes(c, 3, 0x0F, 0xB6, 0xC0);                    // movzx eax, al
    } else if (has_function_value && x86_is_aggregate(gen, result)) {
        copy_result_to_frame(gen, result);
    } else {
        IntInfo info = x86_int_info(gen, result);
        if (info.is_int) x86_emit_normalize_eax(gen, info);
    }
}

// The parameter types of a call through a value of function type, padded with
// none up to the argument count.
static void function_type_params(const TypeRef* type, uint64_t count, TypeRef** room) {
    for (uint64_t i = 0; i < count && i < 64; i++) room[i] = type && i < type->arg_count ? type->args[i] : nullptr;
}

// A call through the function value that eax holds.
static void call_through_value_in_eax(X86Gen* gen, const ExprNode* call, const TypeRef* callee_type) {
    TypeRef* params[64];
    function_type_params(callee_type, call->arg_count, params);
    x86_emit_push_pair(gen);
    x86_gen_c_call(gen, true, -1, call->args, call->arg_count, params, callee_type ? callee_type->elem : nullptr);
}

static void call_through_value(X86Gen* gen, const ExprNode* call, const ExprNode* callee, const TypeRef* callee_type) {
    if (!check_c_argument_count(gen, call->args, call->arg_count)) return;
    x86_gen_expr(gen, callee);
    if (gen->failed) return;
    call_through_value_in_eax(gen, call, callee_type);
}

// ---- the own convention ---------------------------------------------------------------------

static void own_call(X86Gen* gen, const ExprNode* call, int32_t index) {
    ByteBuf* c = &gen->code;
    int64_t slots = 0;
    for (uint64_t i = 0; i < call->arg_count && !gen->failed; i++) {
        const ExprNode* arg = call->args[i];
        if (!x86_type_supported(gen, arg->type)) {
            x86_error_unsupported_type(gen, arg->type, arg->line, arg->column);
            return;
        }
        x86_gen_expr(gen, arg);
        if (x86_is_aggregate(gen, arg->type)) {
            int32_t size = x86_layout_size(gen, arg->type);
            int64_t words = size ? ((int64_t)size + 7) / 8 : 1;
            x86_emit_sub_esp(gen, (uint32_t)(8 * words));
            buf_emit_bytes(c, 4, 0x89, 0xC6, 0x89, 0xE7);          // mov esi, eax; mov edi, esp
            x86_emit_copy_bytes(gen, (uint32_t)size);
            slots += words;
        } else {
            x86_emit_push_pair(gen);
            slots += 1;
        }
    }
    if (gen->failed) return;
    x86_emit_call_function(gen, index);
    if (slots) x86_emit_add_esp(gen, (uint32_t)(8 * slots));
    if (x86_is_aggregate(gen, call->type)) copy_result_to_frame(gen, call->type);
}

// ---- calls by name ---------------------------------------------------------------------------

static void gen_call_by_name(X86Gen* gen, const ExprNode* call) {
    const char* name = call->callee->name;
    if (gen->freestanding && !gen->internal_fn) {
        const char* refusal = freestanding_runtime_need(call->builtin, x86_name_index(gen, "system_write") >= 0,
                                                        x86_name_index(gen, "system_alloc") >= 0);
        if (refusal) {
            x86_error(gen, call->line, call->column, "%s", refusal);
            gen->target_error = 1;
            return;
        }
    }
    if (const char* routine = builtin_routine(name)) name = routine;

    const TypeRef* callee_type = call->callee->type;
    if (callee_type && callee_type->kind == TYPE_FN && x86_find_slot(gen, name)) {
        call_through_value(gen, call, call->callee, callee_type);
        return;
    }

    // The operating-system primitives.
    int32_t primitive = 0;
    if (name == call->callee->name) {
        switch (call->builtin) {
        case BUILTIN_OS_WRITE: primitive = RT_OS_WRITE; break;
        case BUILTIN_OS_READ: primitive = RT_OS_READ; break;
        case BUILTIN_OS_OPEN: primitive = RT_OS_OPEN; break;
        case BUILTIN_OS_CLOSE: primitive = RT_OS_CLOSE; break;
        case BUILTIN_OS_STD: primitive = RT_OS_STD; break;
        default: break;
        }
    }
    if (primitive) {
        for (uint64_t i = 0; i < call->arg_count && !gen->failed; i++) {
            x86_gen_expr(gen, call->args[i]);
            x86_emit_push_pair(gen);
        }
        if (gen->failed) return;
        x86_emit_call_runtime(gen, gen->rt[primitive]);
        if (call->arg_count) x86_emit_add_esp(gen, (uint32_t)(8 * call->arg_count));
        return;
    }

    if (Decl* external = x64_find_extern(gen->decls, name)) {
        if (gen->freestanding) {
            x86_error(gen, call->line, call->column, "%s",
                      "a freestanding program has no libraries to call into -- there's no operating system to load "
                      "them (linking a static library into a freestanding program comes next)");
            gen->target_error = 1;
            return;
        }
        if (is_archive_or_object_name(external->library)) {
            x86_error(gen, call->line, call->column,
                      "linking a static library (%s) into a 32-bit program isn't supported yet -- static libraries "
                      "link into 64-bit Linux programs",
                      external->library);
            return;
        }
        TypeRef* params[64];
        for (uint64_t i = 0; i < 64; i++) params[i] = i < external->param_count ? external->params[i].type : nullptr;
        int32_t import = x86_import(gen, external->library, external->symbol ? external->symbol : external->name);
        x86_gen_c_call(gen, false, import, call->args, call->arg_count, params, external->result);
        return;
    }
    if (x86_gen_builtin_call(gen, call, name)) return;

    int32_t index = x86_name_index(gen, name);
    if (index < 0) {
        x86_error(gen, call->line, call->column, "'%s' isn't supported by the 32-bit backend yet", name);
        return;
    }
    if (gen->in_body && !gen->internal_fn && gen->inline_depth <= 2) {
        Decl* callee = x86_inline_candidate(gen, index);
        if (callee && callee->param_count == call->arg_count) {
            x86_gen_inline_call(gen, call, callee);
            return;
        }
    }
    own_call(gen, call, index);
}

static void hook_by_name(void* gen, const ExprNode* call) { gen_call_by_name((X86Gen*)gen, call); }
static void hook_through_value(void* gen, const ExprNode* call, const ExprNode* callee, const TypeRef* type) {
    call_through_value((X86Gen*)gen, call, callee, type);
}
static void hook_through_result(void* gen, const ExprNode* call, const TypeRef* type) {
    X86Gen* g = (X86Gen*)gen;
    if (check_c_argument_count(g, call->args, call->arg_count)) call_through_value_in_eax(g, call, type);
}
static void hook_unsupported(void* gen, const ExprNode* call) {
    x86_error((X86Gen*)gen, call->line, call->column, "this kind of call isn't supported by the 32-bit backend yet");
}

static const CallOps call_ops = {hook_by_name, hook_through_value, hook_through_result, hook_unsupported};

void x86_gen_call(X86Gen* gen, const ExprNode* call) { call_dispatch(&call_ops, gen, &gen->failed, call); }
