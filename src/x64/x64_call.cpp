// Calls of the tree tier: what a call calls (a built-in, a runtime primitive,
// an extern, a function value, an own function), the language's own calling
// convention, the platform conventions (System V and Win64) for externs and
// function values, and the name lookups that the calls and the optimised tier
// share.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/call_dispatch.h"
#include "link/static_lib.h"
#include "x64/x64.h"
#include "front/ast.h"

static void emit_u32(X64Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }

// ---- name lookups --------------------------------------------------------------------

int32_t x64_size_of(uint32_t target, DeclList* decls, const TypeRef* type) {
    // Target 1 is Win64 throughout this file, so the flag tells the layout code about that
    // platform; the other targets share one layout here.
    LayoutTarget layout = {decls, 64, (uint8_t)(target == 1)};
    return layout_size_of(&layout, type);
}

// Returns null for a negative or too large index, when there is no table of declarations, or when
// the function's name entry is null. Callers must therefore test the result even for an index that
// is in range.
Decl* x64_function_decl(X64Gen* gen, int32_t index) {
    if (index < 0 || (uint64_t)index >= gen->func_count || !gen->func_decls || !gen->func_names[index]) return nullptr;
    return gen->func_decls[index];
}

// ---- helpers of both conventions ----------------------------------------------------------

static bool type_named_is(const TypeRef* type, const char* name) {
    // A null or unnamed type gives false, so callers can pass the null entry of an argument
    // without a declared type.
    return type && type->kind == TYPE_NAMED && type->name && strcmp(type->name, name) == 0;
}

// The aggregate result of a call, returned as the address of an area that the
// next call may reuse, copied into new frame slots: rax = the copy.
static void copy_result_to_frame(X64Gen* gen, const TypeRef* type) {
    // The size is rounded up to whole slots, and the displacement is taken after the slots are
    // added, so it names the lowest byte of the area. With 3 slots in use and a size of 20, 3 more
    // are taken and disp becomes -48. The copy reads from the address in rax, which is then
    // reloaded to point at the new area.
    int32_t size = x64_layout_size(gen, type);
    gen->frame_slots += (size + 7) / 8;
    int32_t disp = -8 * gen->frame_slots;
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0xBD);   // lea rdi, [rbp+disp32]
    emit_u32(gen, (uint32_t)disp);
    x64_emit_copy_bytes(gen, (uint32_t)size);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x85);   // lea rax, [rbp+disp32]
    emit_u32(gen, (uint32_t)disp);
}

// add rsp, imm32, nothing for 0.
static void release_stack(X64Gen* gen, int64_t bytes) {
    if (!bytes) return;
    buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xC4);
    emit_u32(gen, (uint32_t)bytes);
}

// ---- the platform conventions ----------------------------------------------------------

enum ArgPlace : int32_t { PLACE_STACK, PLACE_INT_REG, PLACE_XMM };

// The order of both tables is the order of the convention. The System V table is indexed by the
// integer arguments seen so far, the Win64 table by the argument's position.
static const int32_t sysv_int_regs[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};
static const int32_t win64_int_regs[4] = {X64_RCX, X64_RDX, X64_R8, X64_R9};

// The call itself, with the function value (when there is one) already pushed.
static void c_call_arguments_and_call(X64Gen* gen, bool has_function_value, int64_t import_index,
                                      ExprNode* const* args, uint64_t count, TypeRef* const* params,
                                      const TypeRef* result) {
    bool win64 = gen->target == 1;
    // Every argument is evaluated and pushed before a register is loaded, because computing a
    // later argument may overwrite the argument registers.
    for (uint64_t i = 0; i < count && !gen->failed; i++) {
        TypeRef* param = params ? params[i] : nullptr;
        x64_gen_expr(gen, args[i]);
        bool two_words = is_str_or_slice(param);
        if (has_function_value && (two_words || x64_is_aggregate(gen, param))) {
            // Own functions reached through a function value take such
            // arguments by address, from the caller's frame.
            if (two_words) {
                // The words lie as in memory, the first at the lower address. With 4 slots in use,
                // disp is -48: rax goes to rbp-48 and rdx to rbp-40.
                gen->frame_slots += 2;
                int32_t disp = -8 * gen->frame_slots;
                buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x85);   // mov [rbp+d], rax
                emit_u32(gen, (uint32_t)disp);
                buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x95);   // mov [rbp+d+8], rdx
                emit_u32(gen, (uint32_t)(disp + 8));
                buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x85);   // lea rax, [rbp+d]
                emit_u32(gen, (uint32_t)disp);
            } else {
                // The callee receives the address of a fresh copy, so its writes can't reach the
                // caller's own value.
                int32_t size = x64_layout_size(gen, param);
                gen->frame_slots += (size + 7) / 8;
                int32_t disp = -8 * gen->frame_slots;
                buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0xBD);   // lea rdi, [rbp+d]
                emit_u32(gen, (uint32_t)disp);
                x64_emit_copy_bytes(gen, (uint32_t)size);
                buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x85);   // lea rax, [rbp+d]
                emit_u32(gen, (uint32_t)disp);
            }
        }
        // One word per argument, whatever its type, is what makes the offset formula below hold.
        buf_emit_bytes(&gen->code, 1, 0x50);   // push rax
    }
    if (gen->failed) return;

    // rbx keeps the stack pointer; argument j lies at [rbx + 8 * (count - j)].
    buf_emit_bytes(&gen->code, 8, 0x53, 0x48, 0x89, 0xE3, 0x48, 0x83, 0xE4, 0xF0);   // push rbx; mov rbx, rsp; and rsp, -16

    // The 64 entries are enough only because each caller checks the argument count first. An entry
    // of regs is set only when the argument gets a register.
    int32_t places[64], regs[64];
    int32_t int_used = 0, xmm_used = 0, stack_count = 0;
    for (uint64_t i = 0; i < count; i++) {
        TypeRef* param = params ? params[i] : nullptr;
        bool is_float = type_named_is(param, "f64") || type_named_is(param, "f32");
        places[i] = PLACE_STACK;
        if (win64) {
            // On Win64 the position picks the register for both classes, so (int, f64, int) goes
            // to rcx, xmm1 and r8. System V counts the classes apart and gives rdi, xmm0 and rsi.
            if (i < 4) {
                places[i] = is_float ? PLACE_XMM : PLACE_INT_REG;
                regs[i] = is_float ? (int32_t)i : win64_int_regs[i];
            }
        } else if (is_float) {
            if (xmm_used < 8) {
                places[i] = PLACE_XMM;
                regs[i] = xmm_used++;
            }
        } else if (int_used < 6) {
            places[i] = PLACE_INT_REG;
            regs[i] = sysv_int_regs[int_used++];
        }
        if (places[i] == PLACE_STACK) stack_count++;
    }
    // Padding goes in before the pushes, so that rsp is again a multiple of 16 at the call. Three
    // stack arguments take 8 + 24 = 32 bytes.
    if (stack_count % 2) buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xEC, 0x08);   // sub rsp, 8
    // The last argument is pushed first, which leaves the first stack argument at the lowest
    // address, as both conventions require. The reads go through rbx because rsp moves with each
    // push.
    for (uint64_t k = count; k-- > 0;) {
        if (places[k] != PLACE_STACK) continue;
        buf_emit_bytes(&gen->code, 2, 0xFF, 0xB3);   // push qword [rbx+disp32]
        emit_u32(gen, (uint32_t)(8 * (count - k)));
    }
    // Win64 callees may use 32 bytes just above the return address as home space for the register
    // arguments, so this must come after the pushes. It keeps the 16-byte alignment.
    if (win64) buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xEC, 0x20);   // sub rsp, 32
    for (uint64_t i = 0; i < count; i++) {
        uint32_t disp = (uint32_t)(8 * (count - i));
        if (places[i] == PLACE_INT_REG) {
            int32_t r = regs[i];
            // The low three bits of the register number go into the ModRM byte, whose base is rbx,
            // and the fourth into the prefix. Register 9 gives 0x4C and 0x83 + 8 = 0x8B.
            buf_emit_bytes(&gen->code, 3, r >= 8 ? 0x4C : 0x48, 0x8B, 0x83 + 8 * (r & 7));   // mov r, [rbx+disp32]
            emit_u32(gen, disp);
        } else if (places[i] == PLACE_XMM) {
            int32_t k = regs[i];
            // params can't be null here, since an argument gets an xmm register only if its
            // declared type is f32 or f64. The register number is at most 7, so no prefix for high
            // registers is needed.
            if (type_named_is(params[i], "f32"))
                buf_emit_bytes(&gen->code, 4, 0x66, 0x0F, 0x6E, 0x83 + 8 * k);   // movd xmm k, [rbx+disp32]
            else
                buf_emit_bytes(&gen->code, 4, 0xF3, 0x0F, 0x7E, 0x83 + 8 * k);   // movq xmm k, [rbx+disp32]
            emit_u32(gen, disp);
        }
    }
    // System V wants al to bound the vector registers used when the callee is variadic. It is set
    // for each call, since nothing here tells whether the callee is.
    if (!win64) {
        buf_emit_bytes(&gen->code, 1, 0xB8);   // mov eax, xmm registers used
        emit_u32(gen, (uint32_t)xmm_used);
    }
    if (has_function_value) {
        buf_emit_bytes(&gen->code, 2, 0xFF, 0x93);   // call [rbx+disp32]
        // The function value was pushed before the arguments, so it lies one word above argument
        // 0. With 2 arguments that is [rbx+24].
        emit_u32(gen, (uint32_t)(8 * (count + 1)));
    } else if (import_index >= 0) {
        x64_emit_call_import(gen, import_index);
    } else {
        buf_emit_bytes(&gen->code, 1, 0xE8);
        // Undoes the encoding of x64_gen_extern_call: -1005 gives symbol 5. The fixup is recorded
        // after the opcode byte, so it points at the four-byte operand, which holds 0 until it is
        // patched.
        fixup_add(&gen->static_fixups, gen->code.length, -1000 - import_index);
        emit_u32(gen, 0);
    }
    // Restoring rsp from rbx drops the home space, stack arguments and alignment padding at once,
    // however large they were. Only then are the pushed words on top for release_stack.
    buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xDC, 0x5B);   // mov rsp, rbx; pop rbx
    release_stack(gen, 8 * (int64_t)count + (has_function_value ? 8 : 0));

    // Expressions leave their value in rax, floats as raw bits, so a result from xmm0 is moved
    // there.
    if (type_named_is(result, "f64")) {
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x7E, 0xC0);   // movq rax, xmm0
    } else if (type_named_is(result, "f32")) {
        buf_emit_bytes(&gen->code, 4, 0x66, 0x0F, 0x7E, 0xC0);         // movd eax, xmm0
    } else if (type_named_is(result, "bool")) {
        buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC0);               // movzx eax, al
    } else {
        // A callee may leave junk above a narrow integer result, so it is extended to the full
        // register by its own width and sign.
        IntInfo info = x64_int_info(gen, result);
        if (info.is_int)
            x64_emit_extend(gen, info.is_signed, info.bits);
        else if (has_function_value && x64_is_aggregate(gen, result))
            copy_result_to_frame(gen, result);
    }
}

static bool check_c_argument_count(X64Gen* gen, ExprNode* const* args, uint64_t count) {
    if (count <= 64) return true;
    // args[64] is the first argument over the limit, and it exists because count is above 64 here.
    x64_error(gen, args[64]->line, args[64]->column, "a call into C can pass at most 64 arguments");
    return false;
}

void x64_gen_c_call(X64Gen* gen, const ExprNode* function_value, int64_t import_index, ExprNode* const* args,
                    uint64_t count, TypeRef* const* params, const TypeRef* result) {
    if (gen->failed || !check_c_argument_count(gen, args, count)) return;
    if (function_value) {
        // The value is computed and pushed before the arguments, as the call reads it from above
        // them. import_index is ignored in this case.
        x64_gen_expr(gen, function_value);
        buf_emit_bytes(&gen->code, 1, 0x50);   // push rax
    }
    c_call_arguments_and_call(gen, function_value != nullptr, import_index, args, count, params, result);
}

// The parameter types of a call through a value of function type, padded with
// none up to the argument count (a checked call has them all).
static TypeRef** function_type_params(const TypeRef* type, uint64_t count, TypeRef** room) {
    // room must hold count entries, so the caller checks the argument limit beforehand.
    for (uint64_t i = 0; i < count; i++) room[i] = type && i < type->arg_count ? type->args[i] : nullptr;
    return room;
}

// A call through the function value that rax holds (already computed).
static void call_through_value_in_rax(X64Gen* gen, const ExprNode* call, const TypeRef* callee_type) {
    // Checked here as well as in call_through_value, because hook_through_result comes here
    // directly and params has only 64 entries.
    if (!check_c_argument_count(gen, call->args, call->arg_count)) return;
    TypeRef* params[64];
    function_type_params(callee_type, call->arg_count, params);
    buf_emit_bytes(&gen->code, 1, 0x50);   // push rax
    c_call_arguments_and_call(gen, true, -1, call->args, call->arg_count, params, callee_type->elem);
}

static void call_through_value(X64Gen* gen, const ExprNode* call, const ExprNode* callee,
                               const TypeRef* callee_type) {
    if (!check_c_argument_count(gen, call->args, call->arg_count)) return;
    x64_gen_expr(gen, callee);
    if (gen->failed) return;
    call_through_value_in_rax(gen, call, callee_type);
}

// ---- externs ----------------------------------------------------------------------------

void x64_gen_extern_call(X64Gen* gen, const ExprNode* call, Decl* decl) {
    if (gen->target == 2) {
        if (!gen->failed) {
            x64_error(gen, call->line, call->column, "%s",
                      "a freestanding program has no libraries to call into -- there's no operating system to load "
                      "them (linking a static library into a freestanding program comes next)");
            // Set only together with this message; after an earlier failure both are left alone.
            gen->target_error = 1;
        }
        return;
    }
    TypeRef* params[64];
    // Arguments beyond the declared parameters get a null type, which c_call_arguments_and_call
    // places like an integer.
    for (uint64_t i = 0; i < 64; i++) params[i] = i < decl->param_count ? decl->params[i].type : nullptr;
    int64_t index;
    if (is_archive_or_object_name(decl->library)) {
        int32_t symbol = link_static_lib_symbol(gen, &gen->slink, decl, call->line, call->column, gen->target == 1);
        if (symbol < 0) return;
        // Symbols of a static library share the index with imports: imports are 0 or more, and
        // symbol 5 becomes -1005.
        index = -1000 - (int64_t)symbol;
    } else {
        index = x64_import(gen, decl->library, decl->symbol ? decl->symbol : decl->name);
    }
    x64_gen_c_call(gen, nullptr, index, call->args, call->arg_count, params, decl->result);
}

// ---- the own convention ------------------------------------------------------------------

// The arguments pushed in source order, the call, and the arguments removed.
static void own_call(X64Gen* gen, const ExprNode* call, int32_t index) {
    // Counts the 8-byte words pushed, since an argument may take more than one and the caller
    // removes them all after the call.
    int64_t slots = 0;
    for (uint64_t i = 0; i < call->arg_count && !gen->failed; i++) {
        const ExprNode* arg = call->args[i];
        if (!x64_type_supported(gen, arg->type)) {
            x64_unsupported_type(gen, arg->type, arg->line, arg->column);
            return;
        }
        x64_gen_expr(gen, arg);
        if (x64_is_aggregate(gen, arg->type)) {
            // An aggregate is passed by value in the stack itself: rax holds its address, and the
            // space just made at rsp is the target of the copy.
            int32_t arg_slots = x64_type_slots(gen, arg->type);
            buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xEC);           // sub rsp, 8k
            emit_u32(gen, (uint32_t)(8 * arg_slots));
            buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xE7);           // mov rdi, rsp
            x64_emit_copy_bytes(gen, (uint32_t)x64_layout_size(gen, arg->type));
            slots += arg_slots;
        } else if (is_str_or_slice(arg->type)) {
            // Pushing rdx first puts the first word at the lower address, the same layout as in
            // memory.
            buf_emit_bytes(&gen->code, 2, 0x52, 0x50);                 // push rdx; push rax
            slots += 2;
        } else {
            buf_emit_bytes(&gen->code, 1, 0x50);                       // push rax
            slots += 1;
        }
    }
    if (gen->failed) return;
    x64_emit_call_function(gen, index);
    release_stack(gen, 8 * slots);
    if (x64_is_aggregate(gen, call->type)) copy_result_to_frame(gen, call->type);
}

// ---- calls by name ------------------------------------------------------------------------

static void gen_call_by_name(X64Gen* gen, const ExprNode* call) {
    const char* name = call->callee->name;

    // A freestanding program can use a built-in that needs the runtime only as far as its own
    // system_write and system_alloc allow. Internal functions skip this test.
    if (gen->target == 2 && !gen->internal_fn) {
        const char* refusal = freestanding_runtime_need(call->builtin, x64_function_index(gen, "system_write") >= 0,
                                                        x64_function_index(gen, "system_alloc") >= 0);
        if (refusal) {
            x64_error(gen, call->line, call->column, "%s", refusal);
            gen->target_error = 1;
            return;
        }
    }
    // The routine's name replaces the written one for each lookup below.
    const char* routine = builtin_routine(name);
    if (routine) name = routine;

    // A local variable of function type is tried before externs, built-ins and functions, so it
    // hides those of the same name.
    const LocalVar* var = x64_find_local(gen, name);
    if (var && var->type && var->type->kind == TYPE_FN) {
        const TypeRef* type = call->callee->type && call->callee->type->kind == TYPE_FN ? call->callee->type
                                                                                          : var->type;
        call_through_value(gen, call, call->callee, type);
        return;
    }

    // The operating-system primitives: the arguments in rdi, rsi, rdx.
    int32_t primitive = 0;
    if (!routine) {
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
        static const uint8_t pops[3] = {0x5F, 0x5E, 0x5A};   // pop rdi / rsi / rdx
        uint64_t count = call->arg_count < 3 ? call->arg_count : 3;
        for (uint64_t i = 0; i < count && !gen->failed; i++) {
            x64_gen_expr(gen, call->args[i]);
            buf_emit_bytes(&gen->code, 1, 0x50);   // push rax
        }
        if (gen->failed) return;
        // The last argument is on top of the stack, so the pops run backwards: with 3 arguments
        // rdx, then rsi, then rdi.
        for (uint64_t i = count; i-- > 0;) buf_emit_bytes(&gen->code, 1, pops[i]);
        x64_emit_call_runtime(gen, gen->rt[primitive]);
        return;
    }

    // Externs come before built-ins, so a declared extern wins over a built-in of the same name.
    Decl* external = x64_find_extern(gen->decls, name);
    if (external) {
        x64_gen_extern_call(gen, call, external);
        return;
    }
    if (x64_gen_builtin_call(gen, call, name)) return;

    int32_t index = x64_function_index(gen, name);
    if (index < 0) {
        x64_error(gen, call->line, call->column, "'%s' isn't supported by the native backend yet", name);
        return;
    }
    // Inlining is tried only while inline_depth is 0, 1 or 2, which bounds the nesting of
    // expansions. Without a candidate, or with a different argument count, the ordinary call is
    // made.
    if (gen->in_body && !gen->internal_fn && gen->inline_depth < 3) {
        Decl* callee = x64_inline_candidate(gen, index);
        if (callee && callee->param_count == call->arg_count) {
            x64_gen_inline_call(gen, call, callee);
            return;
        }
    }
    own_call(gen, call, index);
}

static void hook_by_name(void* gen, const ExprNode* call) { gen_call_by_name((X64Gen*)gen, call); }
static void hook_through_value(void* gen, const ExprNode* call, const ExprNode* callee, const TypeRef* type) {
    call_through_value((X64Gen*)gen, call, callee, type);
}
// The function value must still be in rax when this runs, as it is pushed before anything else is
// computed.
static void hook_through_result(void* gen, const ExprNode* call, const TypeRef* type) {
    call_through_value_in_rax((X64Gen*)gen, call, type);
}
static void hook_unsupported(void* gen, const ExprNode* call) {
    x64_error((X64Gen*)gen, call->line, call->column, "this kind of call isn't supported by the native backend yet");
}

// The entries are matched by position, so their order must follow the fields of CallOps.
static const CallOps call_ops = {hook_by_name, hook_through_value, hook_through_result, hook_unsupported};

void x64_gen_call(X64Gen* gen, const ExprNode* call) { call_dispatch(&call_ops, gen, &gen->failed, call); }
