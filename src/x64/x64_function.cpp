// Functions of the tree tier: the frame with its prologue, stack check and
// epilogue, the choice of register variables, the call-chain record and its
// frame name, the line store, gotos, and the compilation of one function.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "x64/x64.h"
#include "front/ast.h"

// Generates a function's machine code straight from its syntax tree. x64_gen_function drives it:
// it rejects unsupported types, picks register variables, lays out the parameters, then emits
// prologue, register saves, call-chain record, body and epilogue in that order. The frame size is
// unknown until the body has taken its slots, so the prologue leaves a 4-byte hole at
// frame_size_pos, which x64_finish_function fills from frame_slots. x64_push_frame_record raises
// the depth counter in the runtime block and the epilogue lowers it, so both must depend on the
// same release and internal_fn flags.
static const char stack_overflow_text[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps "
    "calling itself (recursion that never stops, or goes too deep)\n";
static_assert(sizeof stack_overflow_text - 1 == 170, "the stack check passes 170 bytes");

static void emit_u32(X64Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }

// Brings the data length up to a multiple of 8: length 13 gets 3 zero bytes, and the outer % 8
// turns the 8 of an already aligned length into 0.
static void pad_data(X64Gen* gen) {
    static const uint8_t zeros[8] = {0};
    buf_append(&gen->data, zeros, (8 - gen->data.length % 8) % 8);
}

// mov [rbp+disp32], r or mov r, [rbp+disp32] for r12 to r15.
static void emit_reg_slot(X64Gen* gen, int32_t opcode, int32_t reg, int32_t disp) {
    // 0x4C sets REX.R, so the register is r8 to r15 whatever reg holds, and 0x85 selects
    // [rbp+disp32]. For r13 the last byte is (5 << 3) | 0x85 = 0xAD.
    buf_emit_bytes(&gen->code, 3, 0x4C, opcode, ((reg & 7) << 3) | 0x85);
    emit_u32(gen, (uint32_t)disp);
}

// ---- prologue and epilogue ------------------------------------------------------------

void x64_emit_prologue(X64Gen* gen, const char* frame_name) {
    buf_emit_bytes(&gen->code, 7, 0x55, 0x48, 0x89, 0xE5, 0x48, 0x81, 0xEC);   // push rbp; mov rbp, rsp; sub rsp,
    gen->frame_size_pos = gen->code.length;
    emit_u32(gen, 0);
    // Slot counting starts afresh here, so a slot taken before the prologue would be handed out
    // twice.
    gen->frame_slots = 0;
    if (!frame_name) return;
    pad_data(gen);
    int64_t message = (int64_t)gen->data.length;
    buf_append(&gen->data, stack_overflow_text, sizeof stack_overflow_text - 1);
    if (gen->target == 0) {
        buf_emit_bytes(&gen->code, 9, 0x65, 0x48, 0x3B, 0x24, 0x25, 0x08, 0, 0, 0);   // cmp rsp, gs:[8]
    } else {
        x64_emit_load_runtime_block(gen, X64_RAX);
        buf_emit_bytes(&gen->code, 4, 0x48, 0x3B, 0x60, 0x08);                        // cmp rsp, [rax+8]
    }
    // The skipped code is exactly 17 bytes: lea 7, mov 5, call 5. Changing any of these
    // instructions means changing the jump distance. The compare comes after the sub, so it tests
    // rsp with the whole frame already taken.
    buf_emit_bytes(&gen->code, 2, 0x73, 0x11);                                        // jae +17
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x35);                                  // lea rsi, [message]
    x64_emit_data_address(gen, message);
    buf_emit_bytes(&gen->code, 1, 0xBA);                                              // mov edx, 170
    emit_u32(gen, sizeof stack_overflow_text - 1);
    x64_emit_call_runtime(gen, gen->rt[RT_FAIL_STACK]);
}

// The depth is lowered through rcx because rax, and rdx for a pair, carry the result to the
// caller. The registers are reloaded relative to rbp, so this must happen before rbp is popped.
void x64_emit_epilogue(X64Gen* gen) {
    if (!gen->release && !gen->internal_fn) {
        x64_emit_load_runtime_block(gen, X64_RCX);
        buf_emit_bytes(&gen->code, 4, 0x48, 0xFF, 0x49, 0x10);   // dec qword [rcx+16]
    }
    for (int32_t i = 0; i < gen->reg_var_count; i++) emit_reg_slot(gen, 0x8B, 12 + i, gen->reg_var_save[i]);
    buf_emit_bytes(&gen->code, 5, 0x48, 0x89, 0xEC, 0x5D, 0xC3);   // mov rsp, rbp; pop rbp; ret
}

void x64_finish_function(X64Gen* gen) {
    const char* missing = stmt_walk_patch_gotos(&gen->walk.labels, &gen->walk.gotos, &gen->code);
    if (missing) {
        x64_error(gen, 0, 0, "goto to a label that doesn't exist in this function: '%s'", missing);
        return;
    }
    // Labels and gotos belong to one function; emptying both lists keeps the next function from
    // matching these names.
    label_list_clear(&gen->walk.gotos);
    label_list_clear(&gen->walk.labels);
    if (gen->frame_size_pos + 4 > gen->code.length) return;
    // Rounds the frame up to 16 bytes: 3 slots give 24 + 15 = 39, masked to 32. The bytes are then
    // stored lowest first, as the instruction's immediate needs.
    uint32_t size = (uint32_t)(((int64_t)gen->frame_slots * 8 + 15) & ~(int64_t)15);
    for (int b = 0; b < 4; b++) gen->code.data[gen->frame_size_pos + b] = (uint8_t)(size >> (8 * b));
}

// ---- call-chain records and line stores -------------------------------------------------

// The data offset of the frame name's NUL-terminated text, placed once per
// program.
static uint64_t frame_name_offset(X64Gen* gen, const char* name) {
    X64FrameNames* names = &gen->frame_names;
    uint64_t found = name_index_find(&names->index, name);
    if (found != NAME_INDEX_NONE) return names->offsets[found];
    pad_data(gen);
    uint64_t offset = gen->data.length;
    buf_append(&gen->data, name, strlen(name) + 1);
    if (names->count == names->capacity) {
        uint64_t capacity = (names->count + 5) * 2;
        names->names = (char**)xrealloc(names->names, (size_t)capacity * sizeof(char*));
        names->offsets = (uint64_t*)xrealloc(names->offsets, (size_t)capacity * sizeof(uint64_t));
        names->capacity = capacity;
    }
    // The table keeps its own copy and gives that to the index, because callers pass the name in a
    // local buffer that is gone after they return.
    names->names[names->count] = xstrdup(name);
    names->offsets[names->count] = offset;
    name_index_add(&names->index, names->names[names->count], names->count);
    names->count++;
    return offset;
}

// A record is 16 bytes, the name's address at +0 and the line at +8, and lies at block + 24 + 16 *
// depth. The depth is raised first, so the first record is at block + 40. The record's address is
// kept in a frame slot for x64_emit_line_store. Overwrites rax and rcx.
void x64_push_frame_record(X64Gen* gen, const char* frame_name) {
    uint64_t text = frame_name_offset(gen, frame_name);
    LocalVar* slot = x64_declare_local(gen, " frame", nullptr);
    x64_place_local(gen, slot);
    gen->frame_rec_slot = slot->offset;
    x64_emit_load_runtime_block(gen, X64_RCX);
    buf_emit_bytes(&gen->code, 4, 0x48, 0x8B, 0x41, 0x10);                   // mov rax, [rcx+16]
    buf_emit_bytes(&gen->code, 3, 0x48, 0xFF, 0xC0);                         // inc rax
    buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0x41, 0x10);                   // mov [rcx+16], rax
    // The true depth is already stored, so the clamp affects just the address: depths above 256
    // share record 257, and the counter still balances with the decrements. The jump skips the
    // 5-byte mov.
    buf_emit_bytes(&gen->code, 6, 0x48, 0x3D, 0x00, 0x01, 0x00, 0x00);       // cmp rax, 256
    buf_emit_bytes(&gen->code, 2, 0x76, 0x05);                               // jbe +5
    buf_emit_bytes(&gen->code, 5, 0xB8, 0x01, 0x01, 0x00, 0x00);             // mov eax, 257
    buf_emit_bytes(&gen->code, 4, 0x48, 0xC1, 0xE0, 0x04);                   // shl rax, 4
    buf_emit_bytes(&gen->code, 4, 0x48, 0x8D, 0x49, 0x18);                   // lea rcx, [rcx+24]
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xC1);                         // add rcx, rax
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);                         // lea rax, [name]
    x64_emit_data_address(gen, (int64_t)text);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x01);                         // mov [rcx], rax
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x8D);                         // mov [rbp+slot], rcx
    emit_u32(gen, (uint32_t)gen->frame_rec_slot);
}

// Overwrites rcx. With a record, the line goes into it through the saved address; a frame_rec_slot
// of 0 means there is none, and the line goes to the block's own word at +24, below the first
// record.
void x64_emit_line_store(X64Gen* gen, int32_t line) {
    if (gen->frame_rec_slot) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x8D);   // mov rcx, [rbp+slot]
        emit_u32(gen, (uint32_t)gen->frame_rec_slot);
        buf_emit_bytes(&gen->code, 4, 0x48, 0xC7, 0x41, 0x08);   // mov qword [rcx+8], line
        emit_u32(gen, (uint32_t)line);
        return;
    }
    if (gen->cur_file && gen->cur_file[0] == '<') return;
    x64_emit_load_runtime_block(gen, X64_RCX);
    buf_emit_bytes(&gen->code, 4, 0x48, 0xC7, 0x41, 0x18);       // mov qword [rcx+24], line
    emit_u32(gen, (uint32_t)line);
}

// ---- register variables -----------------------------------------------------------------

// Up to four names for r12 to r15: among the names declared exactly once whose
// address is never needed, the heaviest users (the first wins a tie).
static void choose_register_variables(X64Gen* gen, Decl* function) {
    VarUsageTable usage = {};
    // A parameter counts as a declaration, so a body variable of the same name brings the count to
    // 2 and rules the name out. Names are matched without regard to scope, hence the demand for
    // exactly one.
    for (uint64_t i = 0; i < function->param_count; i++)
        if (function->params[i].name) var_usage_find(&usage, function->params[i].name)->declarations += 1;
    var_usage_scan_stmt(&usage, function->body, 1);
    gen->reg_var_count = 0;
    for (int32_t i = 0; i < 4; i++) gen->reg_var_used[i] = 0;
    if (!usage.gave_up) {
        for (int32_t pick = 0; pick < 4; pick++) {
            int64_t best = -1;
            for (uint64_t k = 0; k < usage.count; k++) {
                const VarUsage& u = usage.items[k];
                if (u.declarations != 1 || u.addressed || u.weight < 1) continue;
                if (best < 0 || u.weight > usage.items[best].weight) best = (int64_t)k;
            }
            if (best < 0) break;
            // Picked: the record drops out of the later picks.
            usage.items[best].declarations = 0;
            // The position in this list fixes the register: entry i lives in r12 + i, which the
            // saves and reloads rely on.
            gen->reg_var_names[gen->reg_var_count++] = usage.items[best].name;
        }
    }
    var_usage_free(&usage);
}

// ---- one function -----------------------------------------------------------------------

static const char* line_file(const X64Gen* gen, const char* file) {
    if (file) return file;
    return gen->main_source ? gen->main_source : "program.cv";
}

void x64_gen_function(X64Gen* gen, Decl* function) {
    gen->cur_file = function->file;
    for (uint64_t i = 0; i < function->param_count && !gen->failed; i++) {
        TypeRef* type = function->params[i].type;
        if (!x64_type_supported(gen, type)) x64_unsupported_type(gen, type, function->line, function->column);
    }
    if (!gen->failed && !x64_type_supported(gen, function->result))
        x64_unsupported_type(gen, function->result, function->line, function->column);
    if (gen->failed) return;

    uint64_t outer_length = gen->local_count;
    gen->reg_var_count = 0;
    // Must come before the parameters are declared, since their reg field has to be set by the
    // time the prologue's loads test it.
    choose_register_variables(gen, function);
    u64vec_push(&gen->scope_bases, outer_length);

    int64_t total_slots = 0;
    for (uint64_t i = 0; i < function->param_count; i++) total_slots += x64_type_slots(gen, function->params[i].type);
    int64_t slots_so_far = 0;
    for (uint64_t i = 0; i < function->param_count; i++) {
        LocalVar* param = x64_declare_local(gen, function->params[i].name, function->params[i].type);
        slots_so_far += param->slots;
        // Arguments are pushed left to right, so the last one lies lowest, at rbp+16, above the
        // saved rbp and the return address. Three one-slot parameters get rbp+32, rbp+24 and
        // rbp+16. A two-slot parameter has its second word 8 bytes higher.
        param->offset = (int32_t)((total_slots - slots_so_far + 2) * 8);
        param->offset2 = param->offset + 8;
    }
    gen->result_type = function->result;
    // A name starting with two underscores turns off the stack check, the call-chain record and
    // the function's line entry.
    gen->internal_fn = function->name && strncmp(function->name, "__", 2) == 0;

    if (!gen->internal_fn && function->line > 0 && !(function->file && function->file[0] == '<'))
        x64_line_add(gen, gen->code.length, line_file(gen, function->file), function->line);

    char frame_name[512];
    make_frame_name(function, frame_name);
    x64_emit_prologue(gen, gen->internal_fn ? nullptr : frame_name);
    // The caller's r12 to r15 values must be in their slots before the next loop loads parameters
    // into those registers.
    for (int32_t i = 0; i < gen->reg_var_count; i++) {
        gen->frame_slots += 1;
        gen->reg_var_save[i] = -8 * gen->frame_slots;
        emit_reg_slot(gen, 0x89, 12 + i, gen->reg_var_save[i]);   // mov [rbp+save], r
    }
    for (uint64_t i = 0; i < function->param_count; i++) {
        // Parameter i is found at outer_length + i because nothing else has been declared yet; the
        // record's slot is declared after this loop for that reason.
        const LocalVar* param = &gen->locals[outer_length + i];
        if (param->reg) emit_reg_slot(gen, 0x8B, param->reg, param->offset);   // mov r, [rbp+param]
    }
    if (!gen->internal_fn && !gen->release) x64_push_frame_record(gen, frame_name);

    gen->in_body = 1;
    if (!gen->failed) x64_gen_stmt(gen, function->body);
    gen->in_body = 0;
    x64_emit_epilogue(gen);

    // Cleared after the epilogue, which still reads the flag to decide whether to lower the depth.
    gen->internal_fn = 0;
    gen->frame_rec_slot = 0;
    x64_finish_function(gen);
    line_list_end(&gen->lines, gen->code.length);   // what follows is not this function's
    gen->reg_var_count = 0;
    x64_locals_cut(gen, outer_length);
    if (gen->scope_bases.count) gen->scope_bases.count--;
}
