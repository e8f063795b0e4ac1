// 64-bit multiplication and division for x86-32 code, which has no 64-bit
// arithmetic of its own: edx:eax and ecx:ebx are the operands (edx and ecx
// the high words). The routines change esi and edi besides their results.
#include "codegen/backend.h"
#include "x86/x86_runtime_parts.h"

// ---- multiplication: edx:eax = the low 64 bits of edx:eax * ecx:ebx, ecx = overflow --

static void emit_mul_u64(X86Gen* gen) {
    gen->rt[RT_MUL_U64] = gen->code.length;
    x86_rt_bytes(gen, {0x55, 0x89, 0xE5});                       // push ebp; mov ebp, esp
    x86_emit_sub_esp(gen, 16);
    x86_rt_bytes(gen, {0x89, 0x45, 0xFC, 0x89, 0x55, 0xF8});     // [ebp-4] = eax (a low); [ebp-8] = edx (a high)
    x86_rt_bytes(gen, {0x89, 0x5D, 0xF4, 0x89, 0x4D, 0xF0});     // [ebp-12] = ebx (b low); [ebp-16] = ecx (b high)
    x86_rt_bytes(gen, {0x31, 0xFF});                             // xor edi, edi: no overflow yet
    // Both high words non-zero.
    x86_rt_bytes(gen, {0x85, 0xD2});                             // test edx, edx
    uint64_t low_a = x86_emit_jcc(gen, X86_CC_E);
    x86_rt_bytes(gen, {0x85, 0xC9});                             // test ecx, ecx
    x86_emit_jcc_over_mov_edi_1(gen, X86_CC_E);
    x86_patch_rel32_here(gen, low_a);
    // a high * b low: its high word overflows, its low word goes to esi.
    x86_rt_bytes(gen, {0x8B, 0x45, 0xF8, 0xF7, 0x65, 0xF4});     // mov eax, [ebp-8]; mul dword [ebp-12]
    x86_rt_bytes(gen, {0x85, 0xD2});
    x86_emit_jcc_over_mov_edi_1(gen, X86_CC_E);
    x86_rt_bytes(gen, {0x89, 0xC6});                             // mov esi, eax
    // a low * b high, likewise, added to esi.
    x86_rt_bytes(gen, {0x8B, 0x45, 0xFC, 0xF7, 0x65, 0xF0});     // mov eax, [ebp-4]; mul dword [ebp-16]
    x86_rt_bytes(gen, {0x85, 0xD2});
    x86_emit_jcc_over_mov_edi_1(gen, X86_CC_E);
    x86_rt_bytes(gen, {0x01, 0xC6});                             // add esi, eax
    x86_emit_jcc_over_mov_edi_1(gen, X86_CC_AE);
    // a low * b low, with the cross products added to its high word.
    x86_rt_bytes(gen, {0x8B, 0x45, 0xFC, 0xF7, 0x65, 0xF4});     // mov eax, [ebp-4]; mul dword [ebp-12]
    x86_rt_bytes(gen, {0x01, 0xF2});                             // add edx, esi
    x86_emit_jcc_over_mov_edi_1(gen, X86_CC_AE);
    x86_rt_bytes(gen, {0x89, 0xF9, 0x89, 0xEC, 0x5D, 0xC3});     // mov ecx, edi; mov esp, ebp; pop ebp; ret
}

// The magnitudes multiplied unsigned; a product with a positive sign overflows
// from 2^63 on, one with a negative sign above 2^63.
static void emit_mul_i64(X86Gen* gen) {
    gen->rt[RT_MUL_I64] = gen->code.length;
    x86_rt_bytes(gen, {0x55, 0x89, 0xE5});                       // push ebp; mov ebp, esp
    x86_emit_sub_esp(gen, 8);
    x86_rt_bytes(gen, {0x89, 0xD7, 0x31, 0xCF, 0x89, 0x7D, 0xFC}); // [ebp-4] = edx ^ ecx: the product's sign
    x86_rt_bytes(gen, {0x85, 0xD2});                             // test edx, edx
    uint64_t a_positive = x86_emit_jcc(gen, X86_CC_NS);
    x86_emit_neg64(gen);
    x86_patch_rel32_here(gen, a_positive);
    x86_rt_bytes(gen, {0x85, 0xC9});                             // test ecx, ecx
    uint64_t b_positive = x86_emit_jcc(gen, X86_CC_NS);
    x86_emit_neg64_ecx_ebx(gen);
    x86_patch_rel32_here(gen, b_positive);
    x86_emit_call_runtime(gen, gen->rt[RT_MUL_U64]);
    x86_rt_bytes(gen, {0x89, 0x4D, 0xF8});                       // [ebp-8] = the unsigned overflow
    x86_rt_bytes(gen, {0x83, 0x7D, 0xFC, 0x00});                 // cmp dword [ebp-4], 0
    uint64_t negative = x86_emit_jcc(gen, X86_CC_L);
    x86_rt_bytes(gen, {0x85, 0xD2});                             // test edx, edx
    uint64_t fits = x86_emit_jcc(gen, X86_CC_NS);
    x86_rt_bytes(gen, {0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00}); // mov dword [ebp-8], 1
    uint64_t positive_done = x86_rt_jmp_forward(gen);
    x86_patch_rel32_here(gen, negative);
    x86_emit_alu_imm(gen, 7, X86_EDX, 0x80000000);               // cmp edx, 0x80000000
    uint64_t below = x86_emit_jcc(gen, X86_CC_B);
    uint64_t above = x86_emit_jcc(gen, X86_CC_A);
    x86_emit_alu_imm(gen, 7, X86_EAX, 0);                        // cmp eax, 0
    uint64_t at_most = x86_emit_jcc(gen, X86_CC_BE);
    x86_patch_rel32_here(gen, above);
    x86_rt_bytes(gen, {0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00}); // mov dword [ebp-8], 1
    x86_patch_rel32_here(gen, below);
    x86_patch_rel32_here(gen, at_most);
    x86_emit_neg64(gen);
    x86_patch_rel32_here(gen, fits);
    x86_patch_rel32_here(gen, positive_done);
    x86_rt_bytes(gen, {0x8B, 0x4D, 0xF8, 0x89, 0xEC, 0x5D, 0xC3}); // mov ecx, [ebp-8]; mov esp, ebp; pop ebp; ret
}

// ---- division: edx:eax = edx:eax / ecx:ebx, ecx:ebx = the remainder ------------------

static void emit_divmod_u64(X86Gen* gen) {
    gen->rt[RT_DIVMOD_U64] = gen->code.length;
    x86_rt_bytes(gen, {0x85, 0xC9});                             // test ecx, ecx
    uint64_t wide = x86_emit_jcc(gen, X86_CC_NE);
    // A 32-bit divisor: two divisions, the high word first.
    x86_rt_bytes(gen, {0x89, 0xC6, 0x89, 0xD0, 0x31, 0xD2, 0xF7, 0xF3});   // mov esi, eax; mov eax, edx; xor edx, edx; div ebx
    x86_rt_bytes(gen, {0x89, 0xC7, 0x89, 0xF0, 0xF7, 0xF3});     // mov edi, eax; mov eax, esi; div ebx
    x86_rt_bytes(gen, {0x89, 0xD3, 0x31, 0xC9, 0x89, 0xFA, 0xC3}); // mov ebx, edx; xor ecx, ecx; mov edx, edi; ret
    // Otherwise shift and subtract, one quotient bit per round.
    x86_patch_rel32_here(gen, wide);
    x86_rt_bytes(gen, {0x55, 0x89, 0xDE, 0x89, 0xCF});           // push ebp; mov esi, ebx; mov edi, ecx (divisor edi:esi)
    x86_rt_bytes(gen, {0x31, 0xDB, 0x31, 0xC9});                 // xor ebx, ebx; xor ecx, ecx (remainder ecx:ebx)
    x86_emit_mov_imm32(gen, X86_EBP, 64);
    uint64_t round = gen->code.length;
    x86_rt_bytes(gen, {0xD1, 0xE0, 0xD1, 0xD2, 0xD1, 0xD3, 0xD1, 0xD1});   // shl eax, 1; rcl edx, 1; rcl ebx, 1; rcl ecx, 1
    uint64_t carry = x86_emit_jcc(gen, X86_CC_B);
    x86_rt_bytes(gen, {0x39, 0xF9});                             // cmp ecx, edi
    uint64_t high_below = x86_emit_jcc(gen, X86_CC_B);
    uint64_t high_above = x86_emit_jcc(gen, X86_CC_A);
    x86_rt_bytes(gen, {0x39, 0xF3});                             // cmp ebx, esi
    uint64_t low_below = x86_emit_jcc(gen, X86_CC_B);
    x86_patch_rel32_here(gen, carry);
    x86_patch_rel32_here(gen, high_above);
    x86_rt_bytes(gen, {0x29, 0xF3, 0x19, 0xF9, 0x83, 0xC8, 0x01}); // sub ebx, esi; sbb ecx, edi; or eax, 1
    x86_patch_rel32_here(gen, high_below);
    x86_patch_rel32_here(gen, low_below);
    x86_rt_bytes(gen, {0x4D});                                   // dec ebp
    x86_rt_jcc_to(gen, X86_CC_NE, round);
    x86_rt_bytes(gen, {0x5D, 0xC3});                             // pop ebp; ret
}

// Truncating: the quotient's sign is that of the operands' signs combined, the
// remainder takes the dividend's sign.
static void emit_divmod_i64(X86Gen* gen) {
    gen->rt[RT_DIVMOD_I64] = gen->code.length;
    x86_rt_bytes(gen, {0x55, 0x89, 0xE5});                       // push ebp; mov ebp, esp
    x86_emit_sub_esp(gen, 8);
    x86_rt_bytes(gen, {0x89, 0x55, 0xFC});                       // [ebp-4] = edx: the dividend's sign
    x86_rt_bytes(gen, {0x89, 0xD7, 0x31, 0xCF, 0x89, 0x7D, 0xF8}); // [ebp-8] = edx ^ ecx: the quotient's sign
    x86_rt_bytes(gen, {0x85, 0xD2});
    uint64_t a_positive = x86_emit_jcc(gen, X86_CC_NS);
    x86_emit_neg64(gen);
    x86_patch_rel32_here(gen, a_positive);
    x86_rt_bytes(gen, {0x85, 0xC9});
    uint64_t b_positive = x86_emit_jcc(gen, X86_CC_NS);
    x86_emit_neg64_ecx_ebx(gen);
    x86_patch_rel32_here(gen, b_positive);
    x86_emit_call_runtime(gen, gen->rt[RT_DIVMOD_U64]);
    x86_rt_bytes(gen, {0x83, 0x7D, 0xF8, 0x00});                 // cmp dword [ebp-8], 0
    uint64_t quotient_positive = x86_emit_jcc(gen, X86_CC_GE);
    x86_emit_neg64(gen);
    x86_patch_rel32_here(gen, quotient_positive);
    x86_rt_bytes(gen, {0x83, 0x7D, 0xFC, 0x00});                 // cmp dword [ebp-4], 0
    uint64_t remainder_positive = x86_emit_jcc(gen, X86_CC_GE);
    x86_emit_neg64_ecx_ebx(gen);
    x86_patch_rel32_here(gen, remainder_positive);
    x86_rt_bytes(gen, {0x89, 0xEC, 0x5D, 0xC3});                 // mov esp, ebp; pop ebp; ret
}

void x86_rt_emit_arithmetic(X86Gen* gen) {
    emit_mul_u64(gen);
    emit_mul_i64(gen);
    emit_divmod_u64(gen);
    emit_divmod_i64(gen);
}
