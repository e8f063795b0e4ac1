// The built-in calls that the x86-32 tree tier compiles in place: target
// queries answered at compile time, the values the start-up code stored, port
// and memory access, embedded files, printing, wrapping arithmetic, system
// calls, literal machine code, string accessors, atomics, and the runtime
// routines for memory and exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "codegen/embed_file.h"
#include "x86/x86_operators.h"

namespace {

// Gives nullptr for an argument the call doesn't have, so code that reads an argument's type has
// to test for it first, as wrapping_intrinsic does.
const ExprNode* arg(const ExprNode* call, uint64_t i) { return i < call->arg_count ? call->args[i] : nullptr; }

// The routine finds the argument where x86_gen_expr leaves a value: eax, or edx:eax for a pair
// such as a str or a 64-bit integer. Nothing has to be moved before the call.
void one_argument_routine(X86Gen* gen, const ExprNode* call, uint64_t routine) {
    x86_gen_expr(gen, arg(call, 0));
    if (!gen->failed) x86_emit_call_runtime(gen, routine);
}

// nullptr when the argument is missing, untyped or not a pointer. The atomics take both the access
// size and the signedness from this type.
const TypeRef* pointee(const ExprNode* pointer) {
    return pointer && pointer->type && pointer->type->kind == TYPE_POINTER ? pointer->type->elem : nullptr;
}

// mov eax, [a data offset]
void load_data_word(X86Gen* gen, uint64_t data_offset) { x86_emit_mov_r_data(gen, 0x8B, 0x05, data_offset); }

// mov eax, a data address
void data_address(X86Gen* gen, int64_t data_offset) {
    // Only the opcode of mov eax, imm32 is written here; the fixup supplies the four address
    // bytes, so the two calls must stay together.
    buf_emit_bytes(&gen->code, 1, 0xB8);
    x86_add_data_fixup(gen, data_offset);
}

// ---- files --------------------------------------------------------------------------------

void embed_file(X86Gen* gen, const ExprNode* call) {
    const char* name = embed_path(call);
    uint64_t offset = 0, count = 0;
    // The file's bytes go into the program's own data, and offset and count tell where they
    // landed. A file that can't be read is a compile error, not an empty result.
    if (!embed_file_data(&gen->data, name, &offset, &count)) {
        x86_error(gen, call->line, call->column, "can't read '%s' to embed it", name);
        return;
    }
    // The result has the form of a str: address in eax, length in edx.
    data_address(gen, (int64_t)offset);
    x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)count);
}

// ---- wrapping arithmetic ------------------------------------------------------------------

// By position from wrap_add: wrap_add, wrap_sub, wrap_mul, bit_and, bit_or,
// bit_xor, shift_left, shift_right.
const uint8_t low_opcodes[] = {0x01, 0x29, 0x00, 0x21, 0x09, 0x31};
// adc and sbb take the carry or borrow of the low words; the bit operations are the same in both
// halves. The entry at 2 is only a filler, since multiplication is handled apart. The tables end
// at bit_xor, so shifts must branch off before indexing them.
const uint8_t high_opcodes[] = {0x11, 0x19, 0x00, 0x21, 0x09, 0x31};
// Only the distance between the two ends is checked. The ids in between must keep their order too,
// because the tables and the tests against 2 and 6 go by position.
static_assert(BUILTIN_SHIFT_RIGHT - BUILTIN_WRAP_ADD == 7, "wrap_add .. shift_right follow each other");

// The first operand waits on the stack while the second is evaluated; then the first is in edx:eax
// and the second in ecx:ebx. The first operand's type alone decides the width and signedness of
// the operation. Arithmetic wraps without a check, but shift counts are checked at run time.
void wrapping_intrinsic(X86Gen* gen, const ExprNode* call, int32_t which) {
    ByteBuf* c = &gen->code;
    const ExprNode* first = arg(call, 0);
    const ExprNode* second = arg(call, 1);
    IntInfo info = x86_int_info(gen, first ? first->type : nullptr);
    x86_gen_expr(gen, first);
    // Both words are pushed even for a narrow type, so the two pops below balance the stack at
    // either width.
    x86_emit_push_pair(gen);
    x86_gen_expr(gen, second);
    if (gen->failed) return;
    bool shift = which >= 6;
    if (info.bits == 64) {
        // A narrower second operand has no high word of its own in edx, so one is made from its
        // type. An i32 of -1 becomes FFFFFFFF:FFFFFFFF, and a u32 with the same bits becomes
        // 0:FFFFFFFF.
        if (second && x86_value_class(gen, second->type) != X86_CLASS_PAIR)
            x86_emit_extend_edx(gen, x86_int_info(gen, second->type));
        buf_emit_bytes(c, 6, 0x89, 0xC3, 0x89, 0xD1, 0x58, 0x5A);   // mov ebx, eax; mov ecx, edx; pop eax; pop edx
        if (which == 2) {
            // The low 64 bits of a product are the same for signed and unsigned operands, so one
            // routine serves both.
            x86_emit_call_runtime(gen, gen->rt[RT_MUL_U64]);
        } else if (!shift) {
            // The low words must come first, because adc and sbb use the carry they leave. For
            // 0:FFFFFFFF + 0:1, eax becomes 0 with a carry and edx becomes 0 + 0 + 1 = 1.
            buf_emit_bytes(c, 4, low_opcodes[which], 0xD8, high_opcodes[which], 0xCA);
        } else {
            // The high word of the count has to be 0. Otherwise a count of 2^32 + 1, whose low
            // word is 1, would pass the comparison with 64.
            buf_emit_bytes(c, 2, 0x85, 0xC9);                         // test ecx, ecx
            x86_emit_check(gen, X86_CC_E, call->line, call->column, "%s", check_shift_message);
            buf_emit_bytes(c, 6, 0x81, 0xFB, 0x40, 0x00, 0x00, 0x00); // cmp ebx, 64
            x86_emit_check(gen, X86_CC_B, call->line, call->column, "%s", check_shift_message);
            // x86 takes a variable shift count in cl, so the checked count moves to ecx.
            buf_emit_bytes(c, 2, 0x89, 0xD9);                         // mov ecx, ebx
            x86_emit_shift64(gen, which == 6 ? OP_SHL : OP_SHR, info.is_signed);
        }
        // Both result words are in full use at 64 bits, so there is nothing to normalize.
        return;
    }
    buf_emit_bytes(c, 6, 0x89, 0xC3, 0x89, 0xD1, 0x58, 0x5A);       // mov ebx, eax; mov ecx, edx; pop eax; pop edx
    if (which == 2) {
        // The two-operand imul keeps the low 32 bits, which are the same for signed and unsigned
        // operands.
        buf_emit_bytes(c, 3, 0x0F, 0xAF, 0xC3);                       // imul eax, ebx
    } else if (!shift) {
        buf_emit_bytes(c, 2, low_opcodes[which], 0xD8);
    } else {
        // The limit is the type's own width, not the processor's: a u8 shifted by 8 is refused
        // although shl would accept it. The comparison is unsigned, so a count of -1 reads as
        // FFFFFFFF and fails as well.
        x86_emit_alu_imm(gen, 7, X86_EBX, (uint32_t)info.bits);      // cmp ebx, width
        x86_emit_check(gen, X86_CC_B, call->line, call->column, "%s", check_shift_message);
        buf_emit_bytes(c, 2, 0x89, 0xD9);                             // mov ecx, ebx
        if (which == 6)
            buf_emit_bytes(c, 2, 0xD3, 0xE0);                         // shl eax, cl
        else
            buf_emit_bytes(c, 2, 0xD3, info.is_signed ? 0xF8 : 0xE8); // sar/shr eax, cl
    }
    // The operation ran on all 32 bits, so a narrow result must be brought back to its width. For
    // u8, 200 + 100 gives 12C hex, which becomes 2C, or 44.
    x86_emit_normalize_eax(gen, info);
}

// ---- system calls -------------------------------------------------------------------------

void system_call(X86Gen* gen, const ExprNode* call, int32_t n) {
    // The order of Linux's int 80h convention: the call number in eax, then up to six arguments.
    // With seven entries, n can be at most 7.
    static const int32_t registers[7] = {X86_EAX, X86_EBX, X86_ECX, X86_EDX, X86_ESI, X86_EDI, X86_EBP};
    ByteBuf* c = &gen->code;
    for (int32_t k = 0; k < n && !gen->failed; k++) {
        // The registers are loaded only after the last argument is evaluated, since evaluating one
        // argument may overwrite registers already set for another.
        x86_gen_expr(gen, arg(call, (uint64_t)k));
        x86_emit_push_pair(gen);
    }
    if (gen->failed) return;
    // ebp is the frame pointer but also carries the sixth argument, so it is saved before the
    // loads. The push moves the stored values 4 bytes further from esp, which is the 4 in the
    // offsets below.
    buf_emit_bytes(c, 1, 0x55);                                       // push ebp
    // The last argument lies nearest to esp. With n = 3, k = 2 is read at esp + 4, k = 1 at esp +
    // 12 and k = 0 at esp + 20. Addressing through esp keeps the loads valid after ebp is
    // overwritten.
    for (int32_t k = n - 1; k >= 0; k--)
        x86_emit_load32(gen, registers[k], X86_ESP, 4 + 8 * (n - 1 - k));
    buf_emit_bytes(c, 3, 0xCD, 0x80, 0x5D);                           // int 80h; pop ebp
    if (n > 0) x86_emit_add_esp(gen, (uint32_t)(8 * n));
    // Widens the result to edx:eax with its sign, so that a negative error code such as -2 stays
    // -2 as a 64-bit value.
    buf_emit_bytes(c, 1, 0x99);                                       // cdq
}

// ---- memory ---------------------------------------------------------------------------------

// The width in bits of a peek, poke or port access.
int32_t access_width(BuiltinId id) {
    // The default stands for the 64-bit peek and poke; port accesses go no wider than 32 bits.
    switch (id) {
    case BUILTIN_PEEK8: case BUILTIN_POKE8: case BUILTIN_PORT_IN8: case BUILTIN_PORT_OUT8: return 8;
    case BUILTIN_PEEK16: case BUILTIN_POKE16: case BUILTIN_PORT_IN16: case BUILTIN_PORT_OUT16: return 16;
    case BUILTIN_PEEK32: case BUILTIN_POKE32: case BUILTIN_PORT_IN32: case BUILTIN_PORT_OUT32: return 32;
    default: return 64;
    }
}

// peek8 .. peek64 (loads) and poke8 .. poke64 (stores).
void memory_access(X86Gen* gen, const ExprNode* call, bool load, int32_t width) {
    ByteBuf* c = &gen->code;
    if (load) {
        x86_gen_expr(gen, arg(call, 0));
        if (gen->failed) return;
        // The address leaves eax because the load writes its result there.
        buf_emit_bytes(c, 2, 0x89, 0xC1);                             // mov ecx, eax
        // A 64-bit peek is two separate loads, so it isn't atomic. Narrower ones are
        // zero-extended: a byte FF reads as 255.
        if (width == 64)
            buf_emit_bytes(c, 5, 0x8B, 0x01, 0x8B, 0x51, 0x04);       // mov eax, [ecx]; mov edx, [ecx + 4]
        else
            x86_emit_load_ext(gen, X86_EAX, width, false, X86_ECX, 0);
        return;
    }
    x86_gen_expr(gen, arg(call, 0));
    // The address waits on the stack while the value is evaluated. It comes back in ecx, which
    // leaves a value in edx:eax untouched.
    buf_emit_bytes(c, 1, 0x50);                                       // push eax
    x86_gen_expr(gen, arg(call, 1));
    buf_emit_bytes(c, 1, 0x59);                                       // pop ecx
    if (gen->failed) return;
    if (width == 64)
        buf_emit_bytes(c, 5, 0x89, 0x01, 0x89, 0x51, 0x04);           // mov [ecx], eax; mov [ecx + 4], edx
    else
        x86_emit_store_width(gen, width, X86_ECX, 0);
}

// ---- atomics ----------------------------------------------------------------------------------

void atomic_eight_bytes(X86Gen* gen, const ExprNode* call, BuiltinId op) {
    // These operations rest on lock cmpxchg8b, which compares edx:eax with the 8 bytes at esi. If
    // they are equal it stores ecx:ebx there; if not, it loads the memory into edx:eax. Either way
    // the zero flag tells which happened.
    ByteBuf* c = &gen->code;
    uint64_t n = call->arg_count;
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 1, 0x50);                                       // push eax
    for (uint64_t k = 1; k < n && !gen->failed; k++) {
        x86_gen_expr(gen, arg(call, k));
        x86_emit_push_pair(gen);
    }
    if (gen->failed) return;
    // Above the saved ebx lie n - 1 pairs of 8 bytes and then the pointer, at 4 + 8 * (n - 1) = 8
    // * n - 4. That is 4 for a load, 12 for an add and 20 for a compare-and-swap.
    buf_emit_bytes(c, 5, 0x53, 0x8B, 0x74, 0x24, (int)(8 * n - 4));   // push ebx; mov esi, [esp + d]: the pointer
    if (op == BUILTIN_ATOMIC_LOAD) {
        // With all four registers 0, memory holding 0 gets 0 written back, and other contents are
        // loaded into edx:eax. Both cases give the current value in one atomic step, but the
        // memory must be writable.
        buf_emit_bytes(c, 8, 0x31, 0xC0, 0x31, 0xD2, 0x31, 0xDB, 0x31, 0xC9);   // xor eax, edx, ebx, ecx
        buf_emit_bytes(c, 4, 0xF0, 0x0F, 0xC7, 0x0E);                 // lock cmpxchg8b [esi]
    } else if (op == BUILTIN_ATOMIC_COMPARE_SWAP) {
        // The new value was pushed last, so it lies at esp + 4, just above the saved ebx, and the
        // expected value at esp + 12.
        buf_emit_bytes(c, 8, 0x8B, 0x44, 0x24, 0x0C, 0x8B, 0x54, 0x24, 0x10);   // edx:eax = expected
        buf_emit_bytes(c, 8, 0x8B, 0x5C, 0x24, 0x04, 0x8B, 0x4C, 0x24, 0x08);   // ecx:ebx = new
        buf_emit_bytes(c, 4, 0xF0, 0x0F, 0xC7, 0x0E);                 // lock cmpxchg8b [esi]
        // The result is whether the swap took place, not the old value. It has to be taken from
        // the zero flag before the add to esp below changes the flags.
        x86_emit_setcc(gen, X86_CC_E);
    } else {
        // These two loads may see halves of different values. That does no harm: the comparison
        // then fails and reloads edx:eax as a whole.
        buf_emit_bytes(c, 5, 0x8B, 0x06, 0x8B, 0x56, 0x04);           // edx:eax = [esi]
        // The loop starts after the first read, because a failed cmpxchg8b has already refreshed
        // edx:eax.
        uint64_t loop = c->length;
        if (op == BUILTIN_ATOMIC_ADD) {
            // The sum is built anew in ecx:ebx on each round, from the value just seen, while
            // edx:eax keeps that value for the comparison.
            buf_emit_bytes(c, 4, 0x89, 0xC3, 0x89, 0xD1);             // mov ebx, eax; mov ecx, edx
            buf_emit_bytes(c, 8, 0x03, 0x5C, 0x24, 0x04, 0x13, 0x4C, 0x24, 0x08);   // add ebx, [esp+4]; adc ecx, [esp+8]
        } else {
            buf_emit_bytes(c, 8, 0x8B, 0x5C, 0x24, 0x04, 0x8B, 0x4C, 0x24, 0x08);   // ecx:ebx = the value
        }
        buf_emit_bytes(c, 4, 0xF0, 0x0F, 0xC7, 0x0E);                 // lock cmpxchg8b [esi]
        // The distance counts from the end of its own 4 bytes. For a swap, 14 bytes precede the
        // field, so it is -18, stored as FFFFFFEE. On leaving the loop, edx:eax holds the old
        // value.
        buf_emit_bytes(c, 2, 0x0F, 0x85);                             // jne loop
        buf_append_u32(c, (uint32_t)(loop - (c->length + 4)));
    }
    buf_emit_bytes(c, 1, 0x5B);                                       // pop ebx
    // Drops the 4-byte pointer and the n - 1 pairs, which is 12 bytes for a swap. The result
    // registers aren't touched.
    x86_emit_add_esp(gen, (uint32_t)(8 * n - 4));
}

// Handles the sizes below 8 bytes, where one locked instruction is enough and no retry loop is
// needed. The opcode selects bytes, and the 66h prefix turns the 32-bit form into the 16-bit one.
void atomic_small(X86Gen* gen, const ExprNode* call, BuiltinId op, int32_t size) {
    ByteBuf* c = &gen->code;
    const TypeRef* target = pointee(arg(call, 0));
    IntInfo info = x86_int_info(gen, target);
    bool is_signed = info.is_int && info.is_signed;
    // Built from the access size rather than copied from the type, so that a pointee that isn't an
    // integer is also normalized, as unsigned.
    IntInfo normal = IntInfo{1, (uint8_t)is_signed, 8 * size};
    if (op == BUILTIN_ATOMIC_LOAD) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 2, 0x89, 0xC1);                             // mov ecx, eax
        // An aligned load of up to 4 bytes is atomic on x86 by itself, so no lock prefix is
        // needed.
        x86_emit_load_ext(gen, X86_EAX, 8 * size, is_signed, X86_ECX, 0);
        return;
    }
    if (op == BUILTIN_ATOMIC_COMPARE_SWAP) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x50);
        x86_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(c, 1, 0x50);
        x86_gen_expr(gen, arg(call, 2));
        // cmpxchg compares memory with al, ax or eax, so the expected value must end up there,
        // with the new value in edx and the pointer in ecx.
        buf_emit_bytes(c, 4, 0x89, 0xC2, 0x58, 0x59);                 // mov edx, eax; pop eax; pop ecx
        buf_emit_bytes(c, 1, 0xF0);
        if (size == 2) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 3, 0x0F, size == 1 ? 0xB0 : 0xB1, 0x11);    // lock cmpxchg [ecx], dl/dx/edx
        x86_emit_setcc(gen, X86_CC_E);
        return;
    }
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 1, 0x50);
    x86_gen_expr(gen, arg(call, 1));
    buf_emit_bytes(c, 1, 0x59);                                       // pop ecx
    // xadd leaves the old memory value in the register, and that is the result of the add.
    if (op == BUILTIN_ATOMIC_ADD) {
        buf_emit_bytes(c, 1, 0xF0);
        if (size == 2) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 3, 0x0F, size == 1 ? 0xC0 : 0xC1, 0x01);    // lock xadd [ecx], al/ax/eax
    } else {
        // Swap and store share this path. xchg with a memory operand locks by itself, so it has no
        // F0 prefix.
        if (size == 2) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 2, size == 1 ? 0x86 : 0x87, 0x01);          // xchg [ecx], al/ax/eax
    }
    // The byte and word forms leave the operand's upper bits in eax. Swapping 5 into an i8 that
    // holds -1 leaves 000000FF, which has to become FFFFFFFF.
    x86_emit_normalize_eax(gen, normal);
}

// atomic_load, _store, _swap, _add and _compare_swap.
void atomic(X86Gen* gen, const ExprNode* call, BuiltinId op) {
    int32_t size = x86_layout_size(gen, pointee(arg(call, 0)));
    // A general register holds only 4 bytes here, so 8-byte targets need the cmpxchg8b path.
    if (size == 8)
        atomic_eight_bytes(gen, call, op);
    else
        atomic_small(gen, call, op, size);
}

// ---- ports --------------------------------------------------------------------------------

// port_in8 .. port_in32 and port_out8 .. port_out32.
void port_access(X86Gen* gen, const ExprNode* call, bool in, int32_t width) {
    ByteBuf* c = &gen->code;
    if (in) {
        x86_gen_expr(gen, arg(call, 0));
        // The port number goes in dx, since the immediate form of in reaches only ports 0 to 255.
        // The 8- and 16-bit reads leave the upper part of eax as it was, hence the zero extension
        // after them.
        buf_emit_bytes(c, 2, 0x89, 0xC2);                             // mov edx, eax
        if (width == 8)
            buf_emit_bytes(c, 4, 0xEC, 0x0F, 0xB6, 0xC0);             // in al, dx; movzx eax, al
        else if (width == 16)
            buf_emit_bytes(c, 5, 0x66, 0xED, 0x0F, 0xB7, 0xC0);       // in ax, dx; movzx eax, ax
        else
            buf_emit_bytes(c, 1, 0xED);                               // in eax, dx
        return;
    }
    // The value is evaluated before the port, so its side effects come first although it is the
    // second argument.
    x86_gen_expr(gen, arg(call, 1));
    buf_emit_bytes(c, 1, 0x50);                                       // push eax
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 3, 0x89, 0xC2, 0x58);                           // mov edx, eax; pop eax
    if (width == 8)
        buf_emit_bytes(c, 1, 0xEE);                                   // out dx, al
    else if (width == 16)
        buf_emit_bytes(c, 2, 0x66, 0xEF);                             // out dx, ax
    else
        buf_emit_bytes(c, 1, 0xEF);                                   // out dx, eax
}

}  // namespace

// Told by the call's built-in id; the name it is called under is that id's.
bool x86_gen_builtin_call(X86Gen* gen, const ExprNode* call, const char*) {
    ByteBuf* c = &gen->code;
    BuiltinId id = call->builtin;
    switch (id) {
    case BUILTIN_OS_ARGS:
        load_data_word(gen, gen->os_data + X86_OS_ARGS);
        break;
    case BUILTIN_OS_KIND: case BUILTIN_TARGET_FREESTANDING: case BUILTIN_TARGET_WINDOWS: case BUILTIN_TARGET_LINUX: {
        // Freestanding is tested first and so wins over the Windows flag; Linux is what remains.
        int32_t kind = gen->freestanding ? TARGET_KIND_FREESTANDING : gen->windows ? TARGET_KIND_WINDOWS : TARGET_KIND_LINUX;
        x86_emit_load_imm(gen, X86_EAX, (uint32_t)target_builtin_value(id, TargetFacts{kind, false, false, false}));
        if (id == BUILTIN_OS_KIND) buf_emit_bytes(c, 2, 0x31, 0xD2);   // xor edx, edx
        break;
    }
    case BUILTIN_TARGET_64BIT: case BUILTIN_TARGET_ARM64: case BUILTIN_TARGET_ANDROID:
        buf_emit_bytes(c, 2, 0x31, 0xC0);                             // xor eax, eax: never, on x86-32
        break;
    case BUILTIN_BOOT_MAGIC:
        load_data_word(gen, gen->boot_values);
        break;
    case BUILTIN_BOOT_INFO:
        // The boot values lie in 8-byte slots, the magic in the first and the info in the second;
        // one 32-bit word is read from each.
        load_data_word(gen, gen->boot_values + 8);
        break;
    case BUILTIN_PORT_IN8: case BUILTIN_PORT_IN16: case BUILTIN_PORT_IN32:
        port_access(gen, call, true, access_width(id));
        break;
    case BUILTIN_PORT_OUT8: case BUILTIN_PORT_OUT16: case BUILTIN_PORT_OUT32:
        port_access(gen, call, false, access_width(id));
        break;
    case BUILTIN_RT_CHAIN_DATA:
        data_address(gen, (int64_t)gen->block);
        break;
    case BUILTIN_RT_DATA_START:
        data_address(gen, 0);
        break;
    case BUILTIN_RT_DATA_END:
        // The end is passed as a marker, not as the data's present length, because later code, an
        // embedded file for one, can still add data.
        data_address(gen, X86_DATA_END);
        break;
    case BUILTIN_EMBED:
        embed_file(gen, call);
        break;
    case BUILTIN_PRINT_I32:
        x86_gen_expr(gen, arg(call, 0));
        // The routine is the one used for i64 and takes edx:eax, so the i32 is sign-extended
        // first: -5 gets FFFFFFFF in edx.
        buf_emit_bytes(c, 1, 0x99);                                   // cdq
        if (!gen->failed) x86_emit_call_runtime(gen, gen->rt[RT_PRINT_INT]);
        break;
    case BUILTIN_PRINT_I64:
        one_argument_routine(gen, call, gen->rt[RT_PRINT_INT]);
        break;
    case BUILTIN_PRINT_BOOL:
        one_argument_routine(gen, call, gen->rt[RT_PRINT_BOOL]);
        break;
    case BUILTIN_PRINT_STR:
        one_argument_routine(gen, call, gen->rt[RT_PRINT_STR]);
        break;
    case BUILTIN_WRAP_ADD: case BUILTIN_WRAP_SUB: case BUILTIN_WRAP_MUL: case BUILTIN_BIT_AND: case BUILTIN_BIT_OR:
    case BUILTIN_BIT_XOR: case BUILTIN_SHIFT_LEFT: case BUILTIN_SHIFT_RIGHT:
        wrapping_intrinsic(gen, call, id - BUILTIN_WRAP_ADD);
        break;
    case BUILTIN_BIT_NOT: {
        x86_gen_expr(gen, arg(call, 0));
        IntInfo info = x86_int_info(gen, arg(call, 0) ? arg(call, 0)->type : nullptr);
        // The bits above a narrow type are inverted too: a u8 of 0F gives FFFFFFF0, which is
        // normalized to F0.
        buf_emit_bytes(c, 2, 0xF7, 0xD0);                             // not eax
        if (info.bits == 64)
            buf_emit_bytes(c, 2, 0xF7, 0xD2);                         // not edx
        else
            x86_emit_normalize_eax(gen, info);
        break;
    }
    case BUILTIN_SQRT_F64:
        x86_gen_expr(gen, arg(call, 0));
        // An f64 travels in edx:eax like other 8-byte values, so it passes through xmm0 only for
        // the square root itself.
        x86_emit_pair_to_xmm0(gen);
        buf_emit_bytes(c, 4, 0xF2, 0x0F, 0x51, 0xC0);                 // sqrtsd xmm0, xmm0
        x86_emit_xmm0_to_pair(gen);
        break;
    case BUILTIN_SYSCALL0: case BUILTIN_SYSCALL1: case BUILTIN_SYSCALL2: case BUILTIN_SYSCALL3:
    case BUILTIN_SYSCALL4: case BUILTIN_SYSCALL5: case BUILTIN_SYSCALL6:
        if (gen->windows) {
            x86_error(gen, call->line, call->column,
                      "Windows has no stable syscall numbers to call directly -- syscall0..syscall6 only exist for "
                      "Linux targets");
            gen->target_error = 1;
        } else {
            // The extra one is the call number, which is an argument as well: syscall3 loads four
            // registers.
            system_call(gen, call, builtin_syscall_arity(id) + 1);
        }
        break;
    case BUILTIN_PEEK8: case BUILTIN_PEEK16: case BUILTIN_PEEK32: case BUILTIN_PEEK64:
        memory_access(gen, call, true, access_width(id));
        break;
    case BUILTIN_POKE8: case BUILTIN_POKE16: case BUILTIN_POKE32: case BUILTIN_POKE64:
        memory_access(gen, call, false, access_width(id));
        break;
    case BUILTIN_ASM_BYTES:
        for (uint64_t i = 0; i < call->arg_count; i++) {
            const ExprNode* byte = call->args[i];
            // Each argument yields exactly one byte, the low 8 bits of an integer literal (1FF
            // gives FF) or 0 for another kind of expression.
            buf_emit_bytes(c, 1, byte && byte->kind == EXPR_INT ? (int)(byte->int_value & 0xFF) : 0);
        }
        break;
    case BUILTIN_ASM:
        x86_error(gen, call->line, call->column,
                  "asm(\"...\") needs an assembler, which corvc doesn't carry -- use asm_bytes(...) for exact "
                  "instruction bytes");
        break;
    case BUILTIN_STR_PTR:
        // A str is a pointer in eax and a length in edx, so evaluating it already leaves the
        // pointer in place.
        x86_gen_expr(gen, arg(call, 0));
        break;
    case BUILTIN_STR_FROM_BYTES:
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x50);                                   // push eax
        x86_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(c, 3, 0x89, 0xC2, 0x58);                       // mov edx, eax; pop eax
        break;
    case BUILTIN_STR_LEN:
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 4, 0x89, 0xD0, 0x31, 0xD2);                 // mov eax, edx; xor edx, edx
        break;
    case BUILTIN_ATOMIC_FENCE:
        buf_emit_bytes(c, 3, 0x0F, 0xAE, 0xF0);                       // mfence
        break;
    case BUILTIN_ATOMIC_LOAD: case BUILTIN_ATOMIC_STORE: case BUILTIN_ATOMIC_SWAP: case BUILTIN_ATOMIC_ADD:
    case BUILTIN_ATOMIC_COMPARE_SWAP:
        atomic(gen, call, id);
        break;
    case BUILTIN_CPU_RELAX:
        buf_emit_bytes(c, 2, 0xF3, 0x90);                             // pause
        break;
    case BUILTIN_OS_MEM_GET:
        one_argument_routine(gen, call, gen->rt[RT_OS_MEM_GET]);
        break;
    case BUILTIN_OS_MEM_PUT:
        one_argument_routine(gen, call, gen->rt[RT_OS_MEM_PUT]);
        break;
    case BUILTIN_OS_EXIT:
        x86_gen_expr(gen, arg(call, 0));
        // RT_EXIT takes the status in edi, as it does after the call of main.
        buf_emit_bytes(c, 2, 0x89, 0xC7);                             // mov edi, eax
        if (!gen->failed) x86_emit_call_runtime(gen, gen->rt[RT_EXIT]);
        break;
    case BUILTIN_ALLOC:
        one_argument_routine(gen, call, gen->rt[RT_ALLOC]);
        break;
    case BUILTIN_DEALLOC:
        one_argument_routine(gen, call, gen->rt[RT_DEALLOC]);
        break;
    case BUILTIN_REALLOC_MEM:
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x50);                                   // push eax
        x86_gen_expr(gen, arg(call, 1));
        // RT_REALLOC gets the first argument in ebx and the second in eax.
        buf_emit_bytes(c, 1, 0x5B);                                   // pop ebx
        if (!gen->failed) x86_emit_call_runtime(gen, gen->rt[RT_REALLOC]);
        break;
    default:
        // Tells the caller that the id isn't compiled here; no code has been emitted by then. A
        // call that ended in a reported error still returns true.
        return false;
    }
    return true;
}
