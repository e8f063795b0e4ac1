// The ARM64 instruction encoders: constants, add/subtract amounts, loads and
// stores of every size and reach, comparisons, extensions, block moves,
// branches and their patching, and the fixed save/restore sequences. Each
// call appends its words to the code buffer at once.
#include <cstring>

#include "arm64/a64.h"

// Appends one word at the end of the code buffer. The encoders below emit through it, so
// gen->code.length read just before a call is the byte offset of the word about to be written;
// loops, fixups and patches rely on that. Several encoders fall back on x17 for amounts their
// immediate field can't hold, so a caller must not keep a live value there.
void a64_emit(A64Gen* gen, uint32_t word) { buf_append_u32(&gen->code, word); }

// Register 31 means SP or the zero register depending on the instruction, which is why some
// encoders below choose a particular form.
static uint32_t reg(int32_t r) { return (uint32_t)r & 31; }

// Splits the value into four 16-bit chunks and emits one word per chunk that differs from the
// background, 0 or 0xFFFF, whichever is more common. The first word sets the background, the later
// ones replace single chunks. -2 has three 0xFFFF chunks and takes one MOVN with #1; 0x10005 takes
// a MOVZ with 5 and a second word with 1 for the next chunk. The length therefore varies from one
// to four words.
void a64_emit_mov_imm(A64Gen* gen, int32_t rd, uint64_t value) {
    uint32_t chunks[4];
    int zeros = 0, ones = 0;
    for (int hw = 0; hw < 4; hw++) {
        chunks[hw] = (uint32_t)(value >> (16 * hw)) & 0xFFFF;
        zeros += chunks[hw] == 0;
        ones += chunks[hw] == 0xFFFF;
    }
    bool first = true;
    if (zeros < ones) {
        for (uint32_t hw = 0; hw < 4; hw++) {
            if (chunks[hw] == 0xFFFF) continue;
            if (first)
                a64_emit(gen, 0x92800000u | hw << 21 | (~chunks[hw] & 0xFFFF) << 5 | reg(rd));
            else
                a64_emit(gen, 0xF2800000u | hw << 21 | chunks[hw] << 5 | reg(rd));
            first = false;
        }
        if (first) a64_emit(gen, 0x92800000u | reg(rd));   // -1: MOVN Xd, #0
        return;
    }
    for (uint32_t hw = 0; hw < 4; hw++) {
        if (chunks[hw] == 0) continue;
        a64_emit(gen, (first ? 0xD2800000u : 0xF2800000u) | hw << 21 | chunks[hw] << 5 | reg(rd));
        first = false;
    }
    if (first) a64_emit(gen, 0xD2800000u | reg(rd));   // 0: MOVZ Xd, #0
}

void a64_emit_add_imm(A64Gen* gen, int32_t rd, int32_t rn, int64_t value) {
    // Negated as unsigned, so the most negative int64 gives 2^63 without signed overflow.
    uint64_t m = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    uint32_t op = value < 0 ? 0xD1000000u : 0x91000000u;
    if (value == 0) {
        // Adding 0 is the move that works for SP; the form a64_emit_mov uses reads register 31 as
        // zero.
        if (rd != rn) a64_emit(gen, 0x91000000u | reg(rn) << 5 | reg(rd));
        return;
    }
    if (m < 4096) {
        a64_emit(gen, op | (uint32_t)m << 10 | reg(rn) << 5 | reg(rd));
        return;
    }
    // Two 12-bit halves reach up to 2^24 - 1: 5000 becomes 1 shifted by 12 (4096) and then 904.
    // The second word adds to rd, since rd holds the partial sum by then.
    if (m < (1u << 24)) {
        a64_emit(gen, op | 0x400000u | (uint32_t)(m >> 12) << 10 | reg(rn) << 5 | reg(rd));
        if (m & 0xFFF) a64_emit(gen, op | (uint32_t)(m & 0xFFF) << 10 | reg(rd) << 5 | reg(rd));
        return;
    }
    // The constant is built in x17, so rn must not be x17 here. The extended-register form is used
    // because it accepts SP as base and destination.
    a64_emit_mov_imm(gen, A64_X17, m);
    a64_emit(gen, (value < 0 ? 0xCB316000u : 0x8B316000u) | reg(rn) << 5 | reg(rd));
}

// size is the log2 of the byte count, and a load with sign_extend fills the whole 64-bit register.
// Small offsets of either sign take the unscaled form; larger positive multiples of the size take
// the scaled 12-bit form, up to 32760 for 8 bytes. Other offsets are added into x17 first, so a
// store can't take its value from x17.
void a64_emit_load_store(A64Gen* gen, bool is_load, int32_t size, bool sign_extend, int32_t rt, int32_t rn,
                         int64_t offset) {
    uint32_t opc = !is_load ? 0 : (sign_extend && size < 3) ? 2 : 1;
    uint32_t common = reg(rt) | (uint32_t)size << 30 | opc << 22;
    if (offset >= -256 && offset <= 255) {
        a64_emit(gen, 0x38000000u | common | ((uint32_t)offset & 0x1FF) << 12 | reg(rn) << 5);
        return;
    }
    int64_t scale = (int64_t)1 << size;
    if (offset >= 0 && offset % scale == 0 && offset / scale < 4096) {
        a64_emit(gen, 0x39000000u | common | (uint32_t)(offset >> size) << 10 | reg(rn) << 5);
        return;
    }
    const int64_t reach = (1 << 24) - 1;
    // Within 24 bits the address costs one or two words: 32768 is 8 shifted by 12 with no low
    // part, so a single ADD precedes the access.
    if (offset >= -reach && offset <= reach) {
        uint64_t m = offset < 0 ? (uint64_t)-offset : (uint64_t)offset;
        uint32_t op = offset < 0 ? 0xD1000000u : 0x91000000u;
        if (m > 4095) {
            a64_emit(gen, op | 0x400000u | (uint32_t)(m >> 12) << 10 | reg(rn) << 5 | A64_X17);
            if (m & 0xFFF) a64_emit(gen, op | (uint32_t)(m & 0xFFF) << 10 | A64_X17 << 5 | A64_X17);
        } else {
            a64_emit(gen, op | (uint32_t)m << 10 | reg(rn) << 5 | A64_X17);
        }
    } else {
        a64_emit_mov_imm(gen, A64_X17, (uint64_t)offset);
        a64_emit(gen, 0x8B316011u | reg(rn) << 5);
    }
    a64_emit(gen, 0x39000220u | common);
}

// The same addressing choices as a64_emit_load_store for a v register. There is no 24-bit middle
// way: an offset outside the two immediate forms is built whole in x17.
void a64_emit_fp_load_store(A64Gen* gen, bool is_load, int32_t size, int32_t rt, int32_t rn, int64_t offset) {
    uint32_t common = reg(rt) | (uint32_t)size << 30 | (is_load ? 1u : 0u) << 22 | 0x04000000u;
    if (offset >= -256 && offset <= 255) {
        a64_emit(gen, 0x38000000u | common | ((uint32_t)offset & 0x1FF) << 12 | reg(rn) << 5);
        return;
    }
    int64_t scale = (int64_t)1 << size;
    if (offset >= 0 && offset % scale == 0 && offset / scale <= 4095) {
        a64_emit(gen, 0x39000000u | common | (uint32_t)(offset >> size) << 10 | reg(rn) << 5);
        return;
    }
    a64_emit_mov_imm(gen, A64_X17, (uint64_t)offset);
    a64_emit(gen, 0x8B316011u | reg(rn) << 5);
    a64_emit(gen, 0x39000000u | common | A64_X17 << 5);
}

void a64_emit_fp_load(A64Gen* gen, int32_t bits, int32_t rt, int32_t rn, int64_t offset) {
    bool wide = bits == 64;
    int64_t scale = wide ? 8 : 4;
    if (offset >= -256 && offset <= 255) {
        a64_emit(gen, (wide ? 0xFC400000u : 0xBC400000u) | ((uint32_t)offset & 0x1FF) << 12 | reg(rn) << 5 | reg(rt));
        return;
    }
    if (offset >= 0 && offset % scale == 0 && offset / scale <= 4095) {
        a64_emit(gen, (wide ? 0xFD400000u : 0xBD400000u) | (uint32_t)(offset / scale) << 10 | reg(rn) << 5 | reg(rt));
        return;
    }
    // An offset too far or not a multiple of the width goes into x17 as a full address, which also
    // covers large negative ones.
    a64_emit_add_imm(gen, A64_X17, rn, offset);
    a64_emit(gen, (wide ? 0xFD400220u : 0xBD400220u) | reg(rt));
}

// The unsigned test lets in 0 to 4095 and keeps negatives out. -4095 to -1 are compared by adding
// the opposite value, which sets the same flags as subtracting the negative one; that would not
// hold for 0, which the first case takes. Other constants go through x17.
void a64_emit_cmp_imm(A64Gen* gen, int32_t rn, int64_t value) {
    if ((uint64_t)value < 4096) {
        a64_emit(gen, 0xF100001Fu | (uint32_t)value << 10 | reg(rn) << 5);
    } else if (value >= -4095 && value <= -1) {
        a64_emit(gen, 0xB100001Fu | (uint32_t)(-value) << 10 | reg(rn) << 5);
    } else {
        a64_emit_mov_imm(gen, A64_X17, (uint64_t)value);
        a64_emit(gen, 0xEB11001Fu | reg(rn) << 5);
    }
}

void a64_emit_lsl_imm(A64Gen* gen, int32_t rd, int32_t rn, int32_t shift) {
    // A left shift is a bitfield move with the rotation -shift mod 64 and the top bit 63 - shift:
    // a shift by 3 gives 61 and 60.
    uint32_t immr = (uint32_t)(-shift) & 63, imms = 63 - ((uint32_t)shift & 63);
    a64_emit(gen, 0xD3400000u | immr << 16 | imms << 10 | reg(rn) << 5 | reg(rd));
}

void a64_emit_mul_imm(A64Gen* gen, int32_t rd, int32_t factor) {
    // Factors of 1 or less leave rd as it is. A power of two becomes a shift, 8 giving a shift by
    // 3; other factors, such as 24, are loaded into x9, so x9 is lost and rd must not be x9.
    if (factor <= 1) return;
    if ((factor & (factor - 1)) == 0) {
        a64_emit_lsl_imm(gen, rd, rd, __builtin_ctz((uint32_t)factor));
        return;
    }
    a64_emit_mov_imm(gen, A64_X9, (uint64_t)(int64_t)factor);
    a64_emit(gen, 0x9B097C00u | reg(rd) << 5 | reg(rd));
}

// Not for SP: register 31 reads and writes as the zero register in this form.
void a64_emit_mov(A64Gen* gen, int32_t rd, int32_t rm) { a64_emit(gen, 0xAA0003E0u | reg(rm) << 16 | reg(rd)); }

// Brings a narrow value to the form the tier keeps in registers, sign- or zero-extended to 64
// bits. For an unsigned 32-bit value a 32-bit move is enough, because writing a w register clears
// the upper half.
void a64_emit_extend(A64Gen* gen, int32_t rd, int32_t rn, int32_t bits, bool is_signed) {
    if (bits >= 64) {
        if (rd != rn) a64_emit_mov(gen, rd, rn);
        return;
    }
    uint32_t ops = reg(rn) << 5 | reg(rd);
    if (is_signed)
        a64_emit(gen, (bits == 8 ? 0x93401C00u : bits == 16 ? 0x93403C00u : 0x93407C00u) | ops);
    else if (bits == 32)
        a64_emit(gen, 0x2A0003E0u | reg(rn) << 16 | reg(rd));
    else
        a64_emit(gen, (bits == 8 ? 0x53001C00u : 0x53003C00u) | ops);
}

void a64_emit_normalize_x0(A64Gen* gen, bool is_int, bool is_signed, int32_t bits) {
    if (is_int && bits < 64) a64_emit_extend(gen, A64_X0, A64_X0, bits, is_signed);
}

// Moves 32 bytes per pass, or clears them when from is negative, and leaves from and to advanced
// past what was handled so that a tail can go on from there. A copy overwrites v and v+1, clearing
// only v. Few passes are laid out one after another and leave counter alone.
void a64_emit_block_loop(A64Gen* gen, int32_t from, int32_t to, int32_t counter, int32_t v, uint64_t passes) {
    uint32_t pair = (uint32_t)(v + 1) << 10 | (uint32_t)v | 2u << 15;   // Qv, Qv+1, #32
    if (from < 0) a64_emit(gen, 0x6F00E400u | (uint32_t)v);              // MOVI Vv.2D, #0
    auto pass = [&] {
        if (from < 0) {
            a64_emit(gen, 0xAC800000u | (uint32_t)v << 10 | (uint32_t)v | 2u << 15 | reg(to) << 5);   // STP Qv, Qv, [to], #32
        } else {
            a64_emit(gen, 0xACC00000u | pair | reg(from) << 5);   // LDP Qv, Qv+1, [from], #32
            a64_emit(gen, 0xAC800000u | pair | reg(to) << 5);     // STP Qv, Qv+1, [to], #32
        }
    };
    if (passes <= A64_BLOCK_STRAIGHT_PASSES) {
        for (uint64_t k = 0; k < passes; k++) pass();
        return;
    }
    a64_emit_mov_imm(gen, counter, passes);
    uint64_t loop = gen->code.length;
    pass();
    a64_emit(gen, 0xF1000400u | reg(counter) << 5 | reg(counter));   // SUBS counter, counter, #1
    // Branch distances count words from the branch itself: a copying pass has two words and the
    // SUBS one, so delta is -3.
    int64_t delta = ((int64_t)loop - (int64_t)gen->code.length) / 4;
    a64_emit(gen, 0x54000001u | ((uint32_t)delta & 0x7FFFF) << 5);   // B.NE loop
}

// Handles fewer than 32 bytes, with each size used at most once: 29 bytes go as 16, 8, 4 and 1.
// When from is negative the 16-byte store writes v, which must already be zero, as
// a64_emit_block_loop leaves it.
void a64_emit_block_tail(A64Gen* gen, int32_t from, int32_t to, int32_t data, int32_t v, int64_t count) {
    int64_t at = 0;
    if (count - at >= 16) {
        if (from >= 0) a64_emit(gen, 0x3CC00000u | reg(from) << 5 | (uint32_t)v);   // LDUR Qv, [from]
        a64_emit(gen, 0x3C800000u | reg(to) << 5 | (uint32_t)v);                     // STUR Qv, [to]
        at = 16;
    }
    for (int32_t size = 3; size >= 0; size--) {
        int64_t step = (int64_t)1 << size;
        if (count - at < step) continue;
        if (from >= 0) a64_emit_load_store(gen, true, size, false, data, from, at);
        a64_emit_load_store(gen, false, size, false, from >= 0 ? data : A64_XZR, to, at);
        at += step;
    }
}

// Clears count bytes from x2 on and leaves x2 unchanged. Up to 128 bytes the offsets fit the
// unscaled store field; beyond that x5 walks and x6 counts the words, and the last count & 7 bytes
// are cleared from where x5 stopped. 131 bytes take 16 rounds and 3 single bytes.
void a64_emit_zero_fill(A64Gen* gen, int64_t count) {
    if (count <= 0) return;
    if (count <= 128) {
        int64_t k = 0;
        for (; k + 8 <= count; k += 8) a64_emit(gen, 0xF800005Fu | (uint32_t)k << 12);
        for (int64_t i = k; i < count; i++) a64_emit(gen, 0x3800005Fu | (uint32_t)i << 12);
        return;
    }
    a64_emit(gen, 0xAA0203E5u);   // MOV X5, X2
    a64_emit_mov_imm(gen, A64_X6, (uint64_t)count >> 3);
    uint64_t loop = gen->code.length;
    a64_emit(gen, 0xF80084BFu);   // STR XZR, [X5], #8
    a64_emit(gen, 0xF10004C6u);   // SUBS X6, X6, #1
    a64_emit(gen, 0x54000040u);   // B.EQ +8
    uint64_t back = gen->code.length;
    a64_emit(gen, 0x14000000u);
    a64_patch_b26(gen, back, loop);
    for (int64_t i = 0; i < (count & 7); i++) a64_emit(gen, 0x380000BFu | (uint32_t)i << 12);
}

// Copies count bytes from the address in source to the address in x16, leaving both registers as
// they were. x3 carries the data, so source must not be x3; above 64 bytes x4, x5 and x6 are
// overwritten as well.
void a64_emit_copy(A64Gen* gen, int32_t source, int64_t count) {
    if (count <= 0) return;
    uint32_t s = reg(source);
    if (count <= 64) {
        int64_t k = 0;
        for (; k + 8 <= count; k += 8) {
            a64_emit(gen, 0xF8400003u | s << 5 | (uint32_t)k << 12);
            a64_emit(gen, 0xF8000203u | (uint32_t)k << 12);
        }
        for (int64_t i = k; i < count; i++) {
            a64_emit(gen, 0x38400003u | s << 5 | (uint32_t)i << 12);
            a64_emit(gen, 0x38000203u | (uint32_t)i << 12);
        }
        return;
    }
    a64_emit(gen, 0xAA0003E4u | s << 16);   // MOV X4, Xs
    a64_emit(gen, 0xAA1003E5u);             // MOV X5, X16
    a64_emit_mov_imm(gen, A64_X6, (uint64_t)count >> 3);
    uint64_t loop = gen->code.length;
    a64_emit(gen, 0xF8408483u);   // LDR X3, [X4], #8
    a64_emit(gen, 0xF80084A3u);   // STR X3, [X5], #8
    a64_emit(gen, 0xF10004C6u);   // SUBS X6, X6, #1
    a64_emit(gen, 0x54000040u);   // B.EQ +8
    uint64_t back = gen->code.length;
    a64_emit(gen, 0x14000000u);
    a64_patch_b26(gen, back, loop);
    for (int64_t i = 0; i < (count & 7); i++) {
        a64_emit(gen, 0x38400083u | (uint32_t)i << 12);
        a64_emit(gen, 0x380000A3u | (uint32_t)i << 12);
    }
}

void a64_emit_cbnz(A64Gen* gen, int32_t rt, uint64_t target) {
    // The target must already be known, as no patch position is returned; the 19-bit word count
    // reaches about 1 MiB either way.
    int64_t delta = ((int64_t)target - (int64_t)gen->code.length) / 4;
    a64_emit(gen, 0xB5000000u | ((uint32_t)delta & 0x7FFFF) << 5 | reg(rt));
}

// Neighbouring condition codes are opposites, so flipping the lowest bit inverts the test, which
// then hops over an unconditional branch. That branch has a 26-bit distance instead of 19, and its
// position is returned for a64_patch_b26.
uint64_t a64_emit_branch_if(A64Gen* gen, int32_t condition) {
    a64_emit(gen, 0x54000040u | (uint32_t)(condition ^ 1));   // B.(inverted) +8
    uint64_t position = gen->code.length;
    a64_emit(gen, 0x14000000u);
    return position;
}

static uint32_t word_at(A64Gen* gen, uint64_t position) {
    uint32_t w;
    memcpy(&w, gen->code.data + position, 4);
    return w;
}

static void set_word(A64Gen* gen, uint64_t position, uint32_t w) { memcpy(gen->code.data + position, &w, 4); }

// Writes the distance in words, counted from the branch itself, and keeps the six opcode bits:
// position 100 and target 140 give 10. A position beyond the emitted code is ignored.
void a64_patch_b26(A64Gen* gen, uint64_t position, uint64_t target) {
    if (position + 4 > gen->code.length) return;
    int64_t delta = ((int64_t)target - (int64_t)position) / 4;
    set_word(gen, position, (word_at(gen, position) & 0xFC000000u) | ((uint32_t)delta & 0x3FFFFFF));
}

void a64_patch_b19(A64Gen* gen, uint64_t position, uint64_t target) {
    if (position + 4 > gen->code.length) return;
    int64_t delta = ((int64_t)target - (int64_t)position) / 4;
    // The mask keeps the low five bits as well, which hold the condition or the tested register,
    // so conditional branches and compare-and-branch words can both be patched.
    set_word(gen, position, (word_at(gen, position) & 0xFF00001Fu) | ((uint32_t)delta & 0x7FFFF) << 5);
}

// Sends the listed branches to the next word to be emitted, then empties the list so that a second
// call can't redirect them.
void a64_patch_list_here(A64Gen* gen, U64Vec* list) {
    for (uint64_t i = 0; i < list->count; i++) a64_patch_b26(gen, list->items[i], gen->code.length);
    list->count = 0;
}

// Needs the frame set up by a64_emit_frame. Taking SP back from x29 drops whatever the body still
// had on the stack.
void a64_emit_return(A64Gen* gen) {
    a64_emit(gen, 0x910003BFu);   // MOV SP, X29
    a64_emit(gen, 0xA8C17BFDu);   // LDP X29, X30, [SP], #16
    a64_emit(gen, 0xD65F03C0u);   // RET
}

// The offset is stored in units of 8 bytes in seven signed bits, so it must be a multiple of 8
// from -512 to 504.
uint32_t a64_pair_word(bool load, int32_t t1, int32_t t2, int32_t rn, int32_t offset) {
    return (load ? 0xA9400000u : 0xA9000000u) | ((uint32_t)(offset / 8) & 0x7F) << 15 | reg(t2) << 10 |
           reg(rn) << 5 | reg(t1);
}

// Stores x19 to x28 as five pairs, 80 bytes from SP up. SP isn't moved, so the caller reserves the
// room, and the restore must run with the same SP.
void a64_emit_save_callee_saved(A64Gen* gen) {
    for (int32_t k = 0; k < 5; k++) a64_emit(gen, a64_pair_word(false, 19 + 2 * k, 20 + 2 * k, A64_SP, 16 * k));
}

void a64_emit_restore_callee_saved(A64Gen* gen) {
    for (int32_t k = 0; k < 5; k++) a64_emit(gen, a64_pair_word(true, 19 + 2 * k, 20 + 2 * k, A64_SP, 16 * k));
}

// The room is taken from SP but addressed from x29, so SP must equal x29 at this point. The
// restore works wherever SP has moved since, and leaves SP itself to the return sequence.
void a64_emit_save_x19_x22(A64Gen* gen) {
    a64_emit(gen, 0xD10083FFu);   // SUB SP, SP, #32
    a64_emit(gen, 0xA93E53B3u);   // STP X19, X20, [X29, #-32]
    a64_emit(gen, 0xA93F5BB5u);   // STP X21, X22, [X29, #-16]
}

void a64_emit_restore_x19_x22(A64Gen* gen) {
    a64_emit(gen, a64_pair_word(true, 19, 20, A64_X29, -32));
    a64_emit(gen, a64_pair_word(true, 21, 22, A64_X29, -16));
}

// Hands the callee x28 in x16 and the tag combined with x28 in x17. It must directly precede the
// call, since far loads, large constants and import calls overwrite these registers; argument
// registers and x9 are left alone.
void a64_emit_callback_guard(A64Gen* gen) {
    a64_emit(gen, 0xAA1C03F0u);   // MOV X16, X28
    a64_emit_mov_imm(gen, A64_X17, A64_CALLBACK_GUARD_TAG);
    a64_emit(gen, 0xCA1C0231u);   // EOR X17, X17, X28
}

void a64_emit_frame(A64Gen* gen) {
    a64_emit(gen, 0xA9BF7BFDu);   // STP X29, X30, [SP, #-16]!
    a64_emit(gen, 0x910003FDu);   // MOV X29, SP
}

// The fixup is recorded first so that it names the position of the branch word, whose distance is
// filled in once the function's place is known.
void a64_emit_call_function(A64Gen* gen, int64_t index) {
    fixup_add(&gen->call_fixups, gen->code.length, index);
    a64_emit(gen, 0x94000000u);
}

void a64_emit_call_runtime(A64Gen* gen, uint64_t routine) {
    // Position 0 stands for a routine not emitted yet. The distance is computed on the spot, so
    // the routines have to come before their first caller.
    if (routine == 0) {
        a64_error(gen, 0, 0, "internal error: a runtime routine was called before it was emitted");
        return;
    }
    int64_t delta = ((int64_t)routine - (int64_t)gen->code.length) / 4;
    a64_emit(gen, 0x94000000u | ((uint32_t)delta & 0x3FFFFFF));
}

void a64_emit_call_import(A64Gen* gen, int32_t import_index) {
    // One fixup at the position of the ADRP covers it and the ADD behind it, so the two must stay
    // adjacent. The call goes through x16 and leaves the argument registers as they are.
    a64_add_data_fixup(gen, A64_FIX_IMPORT, (uint64_t)import_index);
    a64_emit(gen, 0x90000010u);   // ADRP X16, slot
    a64_emit(gen, 0x91000210u);   // ADD X16, X16, #slot
    a64_emit(gen, 0xF8400210u);   // LDR X16, [X16]
    a64_emit(gen, 0xD63F0200u);   // BLR X16
}
