// Frames of the x86-32 tree tier: the prologue with its stack-limit check, the
// epilogue, the call-chain record and the line stores that run-time errors
// read, the line table, goto resolution with the frame-size patch, and the
// loads and stores of variables by value class.
#include <cstring>

#include "codegen/backend.h"
#include "codegen/runtime_common.h"
#include "x86/x86_tree.h"

// Emits the code around a function's body and the moves between variables and registers. The
// prologue leaves a zero frame size at gen->frame_size_pos, the body takes frame words as it is
// generated, and x86_finish_function writes the final size back, so it has to run after the last
// word is taken. Outside release builds a frame push raises the depth counter at gen->block and
// keeps its record's address in the frame, the line stores write through that address, and the
// epilogue lowers the counter again. Loaded and stored values travel in eax, or in edx:eax when
// they take two words.
static const char stack_overflow_text[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps "
    "calling itself (recursion that never stops, or goes too deep)\n";
// The prologue passes the length as an immediate, AAh = 170, so the text, this check and that byte
// must change together.
static_assert(sizeof stack_overflow_text - 1 == 170, "the stack-overflow text is 170 bytes");

void x86_emit_ebp_op(X86Gen* gen, int32_t opcode, int32_t reg, int32_t displacement) {
    buf_emit_bytes(&gen->code, 1, opcode);
    x86_emit_modrm_mem(gen, reg, X86_EBP, displacement);
}

// The modrm byte must have the absolute-address form (mod 00, rm 101), as 05h, 0Dh and 25h do,
// with the register or opcode extension in its middle bits. The fixup supplies the address field
// that follows; an immediate, if the instruction has one, is appended by the caller afterwards.
void x86_emit_mov_r_data(X86Gen* gen, int32_t opcode, int32_t modrm, uint64_t data_offset) {
    buf_emit_bytes(&gen->code, 2, opcode, modrm);
    x86_add_data_fixup(gen, (int64_t)data_offset);
}

// ---- prologue and epilogue ------------------------------------------------------------

void x86_emit_prologue(X86Gen* gen, bool stack_check) {
    // The imm32 form of sub is used although the field starts as zero, because the final size is
    // unknown here and the field cannot grow later.
    buf_emit_bytes(&gen->code, 5, 0x55, 0x89, 0xE5, 0x81, 0xEC);   // push ebp; mov ebp, esp; sub esp, imm32
    gen->frame_size_pos = gen->code.length;
    buf_append_u32(&gen->code, 0);
    gen->frame_words = 0;
    if (!stack_check) return;
    uint64_t text = x86_data_bytes(gen, stack_overflow_text, sizeof stack_overflow_text - 1);
    // The comparison comes after the sub, so esp already includes this function's whole frame.
    // Addresses compare unsigned, and esp equal to the limit still passes.
    x86_emit_mov_r_data(gen, 0x3B, 0x25, gen->stack_limit);        // cmp esp, [stack limit]
    uint64_t fine = x86_emit_jcc(gen, X86_CC_AE);
    buf_emit_bytes(&gen->code, 1, 0xBE);                            // mov esi, text
    x86_add_data_fixup(gen, (int64_t)text);
    buf_emit_bytes(&gen->code, 5, 0xBA, 0xAA, 0x00, 0x00, 0x00);    // mov edx, 170
    x86_emit_call_runtime(gen, gen->rt[RT_FAIL_STACK]);
    x86_patch_rel32_here(gen, fine);
}

void x86_emit_epilogue(X86Gen* gen) {
    // A dec in memory leaves eax and edx alone, so the return value survives. Its condition has to
    // match the one under which the frame push was emitted, or the depth would drift.
    if (!gen->release && !gen->internal_fn) x86_emit_mov_r_data(gen, 0xFF, 0x0D, gen->block);   // dec dword [depth]
    // Restoring esp from ebp works for any frame size, so the epilogue needs no patch.
    buf_emit_bytes(&gen->code, 4, 0x89, 0xEC, 0x5D, 0xC3);         // mov esp, ebp; pop ebp; ret
}

// ---- call-chain records and lines -----------------------------------------------------

void x86_emit_frame_push(X86Gen* gen, const char* frame_name) {
    // The record points at the name in the data, stored with its terminating zero.
    uint64_t name = x86_data_bytes(gen, frame_name, strlen(frame_name) + 1);
    LocalSlot* slot = x86_declare_slot(gen, " frame", nullptr);
    slot->offset = x86_take_frame_words(gen, 1);
    gen->frame_record = slot->offset;
    ByteBuf* c = &gen->code;
    // The new depth is stored before it is clamped, so the counter stays exact and each later dec
    // matches. At depth 300 the counter becomes 301 while eax is cut to 257: calls deeper than 256
    // share record 257.
    x86_emit_mov_r_data(gen, 0x8B, 0x05, gen->block);              // mov eax, [depth]
    buf_emit_bytes(c, 1, 0x40);                                    // inc eax
    x86_emit_mov_r_data(gen, 0x89, 0x05, gen->block);              // mov [depth], eax
    buf_emit_bytes(c, 6, 0x81, 0xF8, 0x00, 0x01, 0x00, 0x00);      // cmp eax, 256
    uint64_t within = x86_emit_jcc(gen, X86_CC_BE);
    buf_emit_bytes(c, 5, 0xB8, 0x01, 0x01, 0x00, 0x00);            // mov eax, 257
    x86_patch_rel32_here(gen, within);
    // Records are 16 bytes, with the name at offset 0 and the line at offset 8. Depth 1 gives 16 +
    // block + 8 = block + 24, which leaves the top-level line at block + 8 untouched.
    buf_emit_bytes(c, 3, 0xC1, 0xE0, 0x04);                        // shl eax, 4
    buf_emit_bytes(c, 1, 0x05);                                    // add eax, block + 8
    x86_add_data_fixup(gen, (int64_t)gen->block + 8);
    buf_emit_bytes(c, 2, 0x89, 0xC1);                              // mov ecx, eax
    buf_emit_bytes(c, 2, 0xC7, 0x01);                              // mov dword [ecx], name
    x86_add_data_fixup(gen, (int64_t)name);
    // The address is kept in the frame because eax and ecx are soon reused; x86_emit_store_line
    // reads it back.
    x86_emit_ebp_op(gen, 0x89, X86_ECX, gen->frame_record);        // mov [ebp + record], ecx
}

void x86_emit_store_line(X86Gen* gen, int32_t line) {
    // Zero means that no record is open; a real record never has offset 0, where the saved ebp
    // lies. This path overwrites eax, so it belongs between statements, not inside an expression.
    if (gen->frame_record != 0) {
        x86_emit_ebp_op(gen, 0x8B, X86_EAX, gen->frame_record);    // mov eax, [ebp + record]
        buf_emit_bytes(&gen->code, 3, 0xC7, 0x40, 0x08);           // mov dword [eax + 8], line
        buf_append_u32(&gen->code, (uint32_t)line);
        return;
    }
    if (gen->cur_file && gen->cur_file[0] == '<') return;
    x86_emit_mov_r_data(gen, 0xC7, 0x05, gen->block + 8);          // mov dword [top-level line], line
    buf_append_u32(&gen->code, (uint32_t)line);
}

void x86_add_line_entry(X86Gen* gen, const char* file, int32_t line) {
    // Entries tie the current code offset to a line, so lines of zero or less, internal functions
    // and files whose name starts with '<' get none.
    if (line <= 0 || gen->internal_fn) return;
    if (file && file[0] == '<') return;
    if (!file) file = gen->main_source ? gen->main_source : "program.cv";
    line_list_add(&gen->lines, gen->code.length, file, line);
}

void x86_stmt_line(X86Gen* gen, const Stmt* stmt) {
    // The table entry comes first, so that the bytes of the line store already count as part of
    // the statement.
    x86_add_line_entry(gen, gen->cur_file, stmt->line);
    if (stmt->line > 0 && !gen->release && !gen->internal_fn) x86_emit_store_line(gen, stmt->line);
    gen->fn_line = stmt->line;
}

void x86_frame_name(const Decl* function, char* buffer) { make_frame_name(function, buffer); }

// ---- the end of a function --------------------------------------------------------------

static void store_u32_at(ByteBuf* code, uint64_t position, uint32_t value) {
    // Testing position first keeps the subtraction from wrapping below zero.
    if (position > code->length || code->length - position < 4) return;
    for (int i = 0; i < 4; i++) code->data[position + i] = (uint8_t)(value >> (8 * i));
}

void x86_finish_function(X86Gen* gen) {
    // Gotos are patched while this function's labels are still listed; both lists are then emptied
    // so that the next function cannot jump to them.
    const char* missing = stmt_walk_patch_gotos(&gen->walk.labels, &gen->walk.gotos, &gen->code);
    if (missing) x86_error(gen, 0, 0, "goto to a label that doesn't exist in this function: '%s'", missing);
    label_list_clear(&gen->walk.labels);
    label_list_clear(&gen->walk.gotos);
    // Words are 8 bytes and the size is rounded up to a multiple of 16: 3 words give 24 + 15 = 39,
    // cut to 32.
    uint32_t size = (uint32_t)(((int64_t)gen->frame_words * 8 + 15) & ~(int64_t)15);
    store_u32_at(&gen->code, gen->frame_size_pos, size);
}

// ---- variables ------------------------------------------------------------------------

void x86_load_var(X86Gen* gen, const TypeRef* type, int32_t base, int32_t displacement) {
    int32_t value_class = x86_value_class(gen, type);
    // An aggregate does not fit in registers, so its address is the result; x86_store_var expects
    // the same in eax.
    if (value_class == X86_CLASS_AGGREGATE) {
        if (base < 0) {
            buf_emit_bytes(&gen->code, 1, 0xB8);                   // mov eax, address
            x86_add_data_fixup(gen, displacement);
        } else {
            buf_emit_bytes(&gen->code, 1, 0x8D);                   // lea eax, [base + displacement]
            x86_emit_modrm_mem(gen, X86_EAX, base, displacement);
        }
        return;
    }
    // A negative base means that displacement is an offset into the data. The address goes to ecx,
    // and the rest proceeds as for [ecx + 0].
    if (base < 0) {
        buf_emit_bytes(&gen->code, 1, 0xB9);                       // mov ecx, address
        x86_add_data_fixup(gen, displacement);
        base = X86_ECX;
        displacement = 0;
    }
    if (value_class == X86_CLASS_PAIR || value_class == X86_CLASS_TWO_WORDS) {
        // The low word is loaded first, so base must not be eax: the second load would use a
        // destroyed address.
        x86_emit_load32(gen, X86_EAX, base, displacement);
        x86_emit_load32(gen, X86_EDX, base, displacement + 4);
        return;
    }
    // Only signed integers are sign-extended: a signed byte FFh becomes FFFFFFFFh, while an
    // unsigned one becomes 000000FFh.
    IntInfo info = x86_int_info(gen, type);
    x86_emit_load_ext(gen, X86_EAX, 8 * x86_layout_size(gen, type), info.is_int && info.is_signed, base,
                      displacement);
}

void x86_store_var(X86Gen* gen, const TypeRef* type, int32_t base, int32_t displacement) {
    // The value waits in eax or edx:eax, so a global's address may only use another register; ecx
    // is lost.
    if (base < 0) {
        buf_emit_bytes(&gen->code, 1, 0xB9);                       // mov ecx, address
        x86_add_data_fixup(gen, displacement);
        base = X86_ECX;
        displacement = 0;
    }
    int32_t value_class = x86_value_class(gen, type);
    if (value_class == X86_CLASS_AGGREGATE) {
        // eax holds the source address here. esi is written before base is read, so base must not
        // be esi.
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC6);                 // mov esi, eax
        buf_emit_bytes(&gen->code, 1, 0x8D);                       // lea edi, [base + displacement]
        x86_emit_modrm_mem(gen, X86_EDI, base, displacement);
        x86_emit_copy_bytes(gen, (uint32_t)x86_layout_size(gen, type));
        return;
    }
    if (value_class == X86_CLASS_PAIR || value_class == X86_CLASS_TWO_WORDS) {
        buf_emit_bytes(&gen->code, 1, 0x89);                       // mov [m], eax
        x86_emit_modrm_mem(gen, X86_EAX, base, displacement);
        buf_emit_bytes(&gen->code, 1, 0x89);                       // mov [m + 4], edx
        x86_emit_modrm_mem(gen, X86_EDX, base, displacement + 4);
        return;
    }
    // The width comes from the type, so a narrow store leaves the neighbouring bytes alone.
    x86_emit_store_width(gen, 8 * x86_layout_size(gen, type), base, displacement);
}

void x86_load_slot(X86Gen* gen, const LocalSlot* slot) {
    // For a global, slot->offset counts from the start of the data; otherwise it counts from ebp.
    x86_load_var(gen, slot->type, slot->global ? -1 : X86_EBP, slot->offset);
}

void x86_store_slot(X86Gen* gen, const LocalSlot* slot) {
    x86_store_var(gen, slot->type, slot->global ? -1 : X86_EBP, slot->offset);
}
