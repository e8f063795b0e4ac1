// The x86-32 encoders against a real disassembler: every case emits its bytes
// into one code buffer together with the instruction it means, spelled the way
// objdump prints it, and its exact bytes; the buffer is disassembled once and
// each case must decode, with the same instruction boundaries, to what it
// means. Then the fixup lists, the import table and the first-error record.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/memory.h"
#include "codegen/backend.h"
#include "x86/x86.h"
#include "x86_fixture.h"

using namespace x86test;

namespace {

// Away from the code base of 0, so a fixup resolved against the wrong base shows up in the text.
// Data offset 0x40 becomes 0x200040, which the code holds as 40 00 20 00.
constexpr uint64_t DATA_BASE = 0x200000;   // where the data is taken to lie; the code lies at 0
// Function indexes used with a Listing must stay below this; the jump test uses 5 and 6.
constexpr uint64_t FUNCTIONS = 8;

// One emitted piece of code, the half-open range start to end of offsets in the code buffer. A
// case that emits nothing has start equal to end and an empty want.
struct Case {
    std::string want;    // the instructions, "; " between them
    std::string bytes;   // the exact bytes, or empty
    uint64_t start;
    uint64_t end;
};

struct Listing {
    X86Gen gen{};
    std::vector<Case> cases;
    // Address of each import's slot, indexed by the number x86_import returned. It has to be
    // filled before check() if a case adds an import fixup.
    std::vector<uint32_t> import_slots;

    // Both function tables are handed to gen, and the destructor's x86_gen_free is the one place
    // that releases them. scratch and fpu_truncate are offsets into the data; no data bytes are
    // needed, because the cases compare addresses and never run the code.
    Listing() {
        gen.func_count = FUNCTIONS;
        gen.func_entry = (uint64_t*)xcalloc(FUNCTIONS + 1, sizeof(uint64_t));
        gen.func_callback_entry = (uint64_t*)xcalloc(FUNCTIONS + 1, sizeof(uint64_t));
        gen.scratch = 0x40;
        gen.fpu_truncate = 0x48;
    }
    ~Listing() { x86_gen_free(&gen); }

    // Emits one case; "{end}" in want stands for the offset just past it.
    void add(std::string want, const std::function<void()>& emit, std::string bytes = "") {
        // emit runs before add returns, so the lambdas may capture loop variables by reference.
        // Anything the caller computes from gen.code.length in the want argument still sees the
        // length before this case.
        uint64_t start = gen.code.length;
        emit();
        uint64_t end = gen.code.length;
        for (size_t at = want.find("{end}"); at != std::string::npos; at = want.find("{end}"))
            want.replace(at, 5, hex(end));
        cases.push_back(Case{want, bytes, start, end});
    }

    // Call it once, after the last add: it writes the fixups into the code and then reads the
    // whole buffer. ASSERT_GT returns from this method alone, not from the test that called it.
    void check() {
        ASSERT_GT(gen.code.length, 0u);
        EXPECT_FALSE(gen.failed) << gen.error_text;
        // The code lies at 0, as objdump shows it.
        x86_apply_fixups(&gen, 0, DATA_BASE, import_slots.data());
        // Decoding has to follow the fixups, because the call targets and absolute addresses in
        // the expected texts are filled in there.
        std::vector<Insn> decoded = disassemble(gen.code.data, gen.code.length);
        // This index moves forward through the decoded instructions and is never reset, so cases
        // must be stored in the order of their code.
        size_t at = 0;
        for (const Case& c : cases) {
            while (at < decoded.size() && decoded[at].offset < c.start) at++;
            std::string got;
            uint64_t position = c.start;
            // An instruction counts only if it begins exactly where the previous one ended. If a
            // case covers 10 to 16 and its last instruction decodes one byte too long, position
            // ends at 17 and the boundary check fails.
            while (at < decoded.size() && decoded[at].offset < c.end && decoded[at].offset == position) {
                got += (got.empty() ? "" : "; ") + decoded[at].text;
                position += decoded[at].length;
                at++;
            }
            EXPECT_EQ(position, c.end) << "instruction boundaries differ at " << hex(c.start) << " for " << c.want
                                       << " (decoded: " << got << ")";
            EXPECT_EQ(got, c.want) << "at " << hex(c.start);
            // Empty bytes mean the encoding isn't pinned. A case that should emit nothing is still
            // covered: any stray byte would make end larger than start, and the decoded text would
            // no longer be empty.
            if (!c.bytes.empty()) {
                EXPECT_EQ(byte_text(gen.code.data + c.start, c.end - c.start), c.bytes) << c.want;
            }
        }
    }
};

IntInfo integer(bool is_signed, int32_t bits) { return IntInfo{1, (uint8_t)is_signed, bits}; }
const IntInfo not_integer{0, 0, 0};

// [base+disp] as objdump prints it: ebp always carries its displacement.
std::string address(int base, int32_t disp) {
    std::string s = std::string("[") + reg32[base];
    // The displacement is widened to 64 bits before it is negated, since INT32_MIN has no positive
    // counterpart in 32 bits; it prints as -0x80000000. A displacement of 0 gives [eax] for eax
    // but [ebp+0x0] for ebp.
    if (disp != 0 || base == X86_EBP)
        s += disp < 0 ? "-" + hex((uint64_t)(-(int64_t)disp)) : "+" + hex((uint64_t)disp);
    return s + "]";
}

// ---- register forms, immediates and fixed sequences ----------------------------------

TEST(X86Encode, RegisterFormsAndImmediates) {
    Listing l;
    X86Gen* g = &l.gen;
    for (int d = 0; d < 8; d++) {
        for (int s = 0; s < 8; s++) {
            // Opcode 89 keeps the source in the reg field and the destination in rm: d = 1, s = 2
            // gives 0xC0 + 16 + 1 = D1, mov ecx,edx.
            l.add(fmt("mov %s,%s", reg32[d], reg32[s]), [&] { x86_emit_mov_rr(g, d, s); },
                  fmt("89 %02X", 0xC0 + s * 8 + d));
            // op rm, reg: add, sub, cmp, test, xor with the operands in their fields.
            l.add(fmt("add %s,%s", reg32[d], reg32[s]), [&] { x86_emit_op_rr(g, 0x01, d, s); });
            l.add(fmt("cmp %s,%s", reg32[d], reg32[s]), [&] { x86_emit_op_rr(g, 0x39, d, s); });
            // The 0F forms have the fields the other way round, destination in reg: d = 1, s = 2
            // gives 0xC0 + 8 + 2 = CA. The 0 passed before the opcode means no prefix byte.
            l.add(fmt("imul %s,%s", reg32[d], reg32[s]), [&] { x86_emit_op0f_rr(g, 0, 0xAF, d, s); },
                  fmt("0F AF %02X", 0xC0 + d * 8 + s));
        }
        // The register stands in both fields, d * 8 + d, hence the 9: for ebx, 0xC0 + 27 = DB.
        l.add(fmt("xor %s,%s", reg32[d], reg32[d]), [&] { x86_emit_zero_reg(g, d); }, fmt("31 %02X", 0xC0 + d * 9));
        l.add(fmt("mov %s,0x12345678", reg32[d]), [&] { x86_emit_mov_imm32(g, d, 0x12345678); },
              fmt("%02X 78 56 34 12", 0xB8 + d));
        // Loading 0 this way picks the shorter xor, which overwrites the flags, so this call can't
        // stand between a compare and the jump that reads its result.
        l.add(fmt("xor %s,%s", reg32[d], reg32[d]), [&] { x86_emit_load_imm(g, d, 0); }, fmt("31 %02X", 0xC0 + d * 9));
        l.add(fmt("mov %s,0xffffffff", reg32[d]), [&] { x86_emit_load_imm(g, d, 0xFFFFFFFF); });
        // The mov form keeps the flags, so 0 is not turned into xor.
        l.add(fmt("mov %s,0x0", reg32[d]), [&] { x86_emit_mov_imm32(g, d, 0); }, fmt("%02X 00 00 00 00", 0xB8 + d));
        // The index is the operation number in the reg field of opcode 81. Numbers 2 and 3, adc
        // and sbb, are left out. For n = 5 and esp, 0xC0 + 40 + 4 gives EC, the byte
        // x86_emit_sub_esp produces below.
        const char* alu[] = {"add", "or", nullptr, nullptr, "and", "sub", "xor", "cmp"};
        for (int n = 0; n < 8; n++)
            if (alu[n])
                // Always the imm32 form, also for small values.
                l.add(fmt("%s %s,0x1", alu[n], reg32[d]), [&] { x86_emit_alu_imm(g, n, d, 1); },
                      fmt("81 %02X 01 00 00 00", 0xC0 + n * 8 + d));
    }
    // SSE forms with a prefix.
    l.add("addsd xmm0,xmm1", [&] { x86_emit_op0f_rr(g, 0xF2, 0x58, 0, 1); }, "F2 0F 58 C1");
    // The emitter passes plain register numbers; the opcode decides whether a field means an xmm
    // or a general register. Here reg is eax and rm is xmm0.
    l.add("cvttsd2si eax,xmm0", [&] { x86_emit_op0f_rr(g, 0xF2, 0x2C, 0, 0); }, "F2 0F 2C C0");
    // As a byte operand, rm 0 to 3 means al, cl, dl, bl, but 4 to 7 would mean ah, ch, dh, bh, not
    // the low bytes of esp to edi.
    l.add("movzx ecx,dl", [&] { x86_emit_op0f_rr(g, 0, 0xB6, 1, 2); }, "0F B6 CA");
    l.add("sub esp,0x10", [&] { x86_emit_sub_esp(g, 16); }, "81 EC 10 00 00 00");
    l.add("add esp,0x18", [&] { x86_emit_add_esp(g, 24); }, "81 C4 18 00 00 00");
    // Even an amount of 0 keeps the full six bytes, so the length doesn't depend on the value.
    l.add("sub esp,0x0", [&] { x86_emit_sub_esp(g, 0); }, "81 EC 00 00 00 00");

    struct Mul { int r; int32_t factor; const char* want; const char* bytes; };
    // A factor of 1 emits nothing. Factors from -128 to 127 fit the sign-extended byte of opcode
    // 6B; 128 and -129 are the first on either side that need opcode 69 with four bytes.
    const Mul muls[] = {
        {0, 1, "", ""},
        {1, 1, "", ""},
        {0, 2, "imul eax,eax,0x2", "6B C0 02"},
        {1, 127, "imul ecx,ecx,0x7f", "6B C9 7F"},
        {0, -128, "imul eax,eax,0xffffff80", "6B C0 80"},
        {0, 128, "imul eax,eax,0x80", "69 C0 80 00 00 00"},
        {1, -129, "imul ecx,ecx,0xffffff7f", "69 C9 7F FF FF FF"},
        {0, 0x10000, "imul eax,eax,0x10000", "69 C0 00 00 01 00"},
    };
    for (const Mul& m : muls) l.add(m.want, [&] { x86_emit_mul_imm(g, m.r, m.factor); }, m.bytes);

    // The high half goes first because the stack grows down: eax then lies at [esp] and edx at
    // [esp+4], which is a little-endian 64-bit value.
    l.add("push edx; push eax", [&] { x86_emit_push_pair(g); }, "52 50");
    // neg eax sets the carry unless eax was 0, and adc must take it up before edx is negated. For
    // the value 1: eax becomes 0xffffffff with carry, edx goes from 0 to 1 and then to 0xffffffff,
    // which is -1.
    l.add("neg eax; adc edx,0x0; neg edx", [&] { x86_emit_neg64(g); }, "F7 D8 83 D2 00 F7 DA");
    l.add("neg ebx; adc ecx,0x0; neg ecx", [&] { x86_emit_neg64_ecx_ebx(g); }, "F7 DB 83 D1 00 F7 D9");
    // setcc writes just al, so the movzx is needed to clear the other 24 bits of eax. The
    // condition number is added to 0x90 here and to 0x80 for the jumps.
    for (int cc = 0; cc < 16; cc++)
        l.add(fmt("set%s al; movzx eax,al", cc_names[cc]), [&] { x86_emit_setcc(g, cc); },
              fmt("0F %02X C0 0F B6 C0", 0x90 + cc));

    struct Extend { IntInfo info; const char* normalize; const char* normalize_bytes; const char* edx; const char* edx_bytes; };
    // Narrow values are first widened to all of eax, then edx gets the high half. cdq copies the
    // top bit of eax, so it relies on that order: a signed byte 0x80 becomes 0xffffff80, and edx
    // 0xffffffff. A 64-bit value already fills both registers, so neither call emits anything.
    const Extend extends[] = {
        {integer(false, 8), "movzx eax,al", "0F B6 C0", "xor edx,edx", "31 D2"},
        {integer(true, 8), "movsx eax,al", "0F BE C0", "cdq", "99"},
        {integer(false, 16), "movzx eax,ax", "0F B7 C0", "xor edx,edx", "31 D2"},
        {integer(true, 16), "movsx eax,ax", "0F BF C0", "cdq", "99"},
        {integer(false, 32), "", "", "xor edx,edx", "31 D2"},
        {integer(true, 32), "", "", "cdq", "99"},
        {integer(false, 64), "", "", "", ""},
        {integer(true, 64), "", "", "", ""},
        {not_integer, "", "", "xor edx,edx", "31 D2"},
    };
    for (const Extend& e : extends) {
        l.add(e.normalize, [&] { x86_emit_normalize_eax(g, e.info); }, e.normalize_bytes);
        l.add(e.edx, [&] { x86_emit_extend_edx(g, e.info); }, e.edx_bytes);
    }
    const char* movsb = "rep movs BYTE PTR es:[edi],BYTE PTR ds:[esi]";
    // rep movs takes its count from ecx and its addresses from esi and edi, which the caller has
    // to set. With ecx at 0 it copies nothing, and 300 is 0x12c.
    l.add(std::string("xor ecx,ecx; ") + movsb, [&] { x86_emit_copy_bytes(g, 0); }, "31 C9 F3 A4");
    l.add(std::string("mov ecx,0x12c; ") + movsb, [&] { x86_emit_copy_bytes(g, 300); }, "B9 2C 01 00 00 F3 A4");
    // The pair goes through eight bytes of stack, since no single instruction used here moves
    // edx:eax into xmm0. Both directions leave esp where it was; on the way back the low half is
    // popped first, because it lies at the lower address.
    l.add("push edx; push eax; movsd xmm0,QWORD PTR [esp]; add esp,0x8", [&] { x86_emit_pair_to_xmm0(g); },
          "52 50 F2 0F 10 04 24 81 C4 08 00 00 00");
    l.add("sub esp,0x8; movsd QWORD PTR [esp],xmm0; pop eax; pop edx", [&] { x86_emit_xmm0_to_pair(g); },
          "81 EC 08 00 00 00 F2 0F 11 04 24 58 5A");
    // The current control word is saved at scratch before the one at fpu_truncate is loaded. The
    // expected bytes hold final addresses, as they are compared after the fixups are applied.
    l.add("fnstcw WORD PTR ds:" + hex(DATA_BASE + 0x40) + "; fldcw WORD PTR ds:" + hex(DATA_BASE + 0x48),
          [&] { x86_emit_fpu_truncate(g); }, "D9 3D 40 00 20 00 D9 2D 48 00 20 00");
    l.check();
    // The bare ModRM byte.
    X86Gen bare{};
    // A ModRM byte alone is no instruction, so it is checked outside the listing. 0xC0 is mod 11,
    // both operands registers.
    for (int reg = 0; reg < 8; reg++)
        for (int rm = 0; rm < 8; rm++) {
            x86_emit_modrm_rr(&bare, reg, rm);
            EXPECT_EQ(bare.code.data[bare.code.length - 1], 0xC0 + reg * 8 + rm);
        }
    x86_gen_free(&bare);
}

// ---- memory operands ----------------------------------------------------------------

// Every base with displacements at the edges of the three forms: mod 00 (not
// for ebp), a byte from -128 to 127, four bytes beyond; esp needs its SIB byte.
TEST(X86Encode, EveryBaseAndDisplacement) {
    Listing l;
    X86Gen* g = &l.gen;
    const int32_t disps[] = {0, 1, -1, 127, -128, 128, -129, 0x12345678, INT32_MIN};
    // The register moves on with every displacement. With nine displacements and eight registers
    // it shifts by one for each base, so each base meets all eight registers, and so does each
    // displacement.
    int turn = 0;
    for (int base = 0; base < 8; base++) {
        for (int32_t disp : disps) {
            int r = turn++ % 8;
            l.add(fmt("mov %s,DWORD PTR ", reg32[r]) + address(base, disp), [&] { x86_emit_load32(g, r, base, disp); });
            int disp_bytes = disp == 0 && base != X86_EBP ? 0 : disp >= -128 && disp <= 127 ? 1 : 4;
            // Opcode and ModRM make 2 bytes, to which the SIB byte and the displacement are added:
            // [esp-0x80] takes 2 + 1 + 1 = 4, [ebp+0x80] takes 2 + 4 = 6. It reads the load just
            // added, so it must come before the next add.
            EXPECT_EQ(l.cases.back().end - l.cases.back().start, (uint64_t)(2 + (base == X86_ESP) + disp_bytes));
            // The reg field takes the register (and only its low three bits).
            l.add(fmt("lea %s,", reg32[r]) + address(base, disp), [&] {
                // lea is spelled out by hand to test the operand encoder alone. If r + 8 weren't
                // masked, its extra bit would land on 0x40 and change the mod field.
                buf_emit_bytes(&g->code, 1, 0x8D);
                x86_emit_modrm_mem(g, r + 8, base, disp);
            });
        }
    }
    // With mod 00 the rm value of ebp means a bare 32-bit address, so [ebp] has to be written with
    // a zero displacement byte.
    l.add("mov eax,DWORD PTR [ebp+0x0]", [&] { x86_emit_load32(g, X86_EAX, X86_EBP, 0); }, "8B 45 00");
    // The rm value of esp announces a SIB byte; 24 is the one that says base esp, no index.
    l.add("mov eax,DWORD PTR [esp]", [&] { x86_emit_load32(g, X86_EAX, X86_ESP, 0); }, "8B 04 24");
    l.add("mov eax,DWORD PTR [ecx]", [&] { x86_emit_load32(g, X86_EAX, X86_ECX, 0); }, "8B 01");
    l.add("mov eax,DWORD PTR [ebp-0x80]", [&] { x86_emit_load32(g, X86_EAX, X86_EBP, -128); }, "8B 45 80");
    l.add("mov eax,DWORD PTR [ebp+0x80]", [&] { x86_emit_load32(g, X86_EAX, X86_EBP, 128); }, "8B 85 80 00 00 00");

    struct Width { int width; bool is_signed; const char* load; const char* load_bytes; };
    // Narrow loads fill the whole register, by zeros or by sign, so the signedness picks the
    // opcode for 8 and 16 bits but makes no difference at 32.
    const Width widths[] = {
        {8, false, "movzx edx,BYTE PTR [ebp-0x8]", "0F B6 55 F8"},
        {8, true, "movsx edx,BYTE PTR [ebp-0x8]", "0F BE 55 F8"},
        {16, false, "movzx edx,WORD PTR [ebp-0x8]", "0F B7 55 F8"},
        {16, true, "movsx edx,WORD PTR [ebp-0x8]", "0F BF 55 F8"},
        {32, false, "mov edx,DWORD PTR [ebp-0x8]", "8B 55 F8"},
        {32, true, "mov edx,DWORD PTR [ebp-0x8]", "8B 55 F8"},
        // Any other width loads the whole word.
        {64, true, "mov edx,DWORD PTR [ebp-0x8]", "8B 55 F8"},
    };
    for (const Width& w : widths)
        l.add(w.load, [&] { x86_emit_load_ext(g, X86_EDX, w.width, w.is_signed, X86_EBP, -8); }, w.load_bytes);
    struct Store { int width; const char* want; const char* bytes; };
    // The value comes from al, ax or eax by width, and 66 is the prefix that turns the 32-bit
    // store into a 16-bit one. Signedness isn't passed, because a store just drops the upper bits.
    // Width 0 stores four bytes like 32.
    const Store stores[] = {
        {8, "mov BYTE PTR [esp+0x4],al", "88 44 24 04"},
        {16, "mov WORD PTR [esp+0x4],ax", "66 89 44 24 04"},
        {32, "mov DWORD PTR [esp+0x4],eax", "89 44 24 04"},
        {0, "mov DWORD PTR [esp+0x4],eax", "89 44 24 04"},
    };
    for (const Store& s : stores) l.add(s.want, [&] { x86_emit_store_width(g, s.width, X86_ESP, 4); }, s.bytes);
    l.add("mov BYTE PTR [ebx+0x1000],al", [&] { x86_emit_store_width(g, 8, X86_EBX, 0x1000); }, "88 83 00 10 00 00");
    l.check();
}

// ---- jumps, calls and fixup fields ----------------------------------------------------

TEST(X86Encode, JumpsCallsAndFixupFields) {
    Listing l;
    X86Gen* g = &l.gen;
    // Every condition, patched to a forward target past one instruction.
    for (int cc = 0; cc < 16; cc++) {
        uint64_t field = 0;
        // The target is computed before anything is emitted: 6 bytes for the jump plus 5 for the
        // mov that follows. The rel32 counts from the end of the jump, hence 05. It is written by
        // the patch below, before check() compares the bytes.
        l.add(fmt("j%s ", cc_names[cc]) + hex(g->code.length + 6 + 5), [&] { field = x86_emit_jcc(g, cc); },
              fmt("0F %02X 05 00 00 00", 0x80 + cc));
        // The emitter returns the offset of the rel32 field, the last four bytes of the jump, and
        // not the offset of its opcode.
        EXPECT_EQ(field, g->code.length - 4);
        l.add("mov eax,0x1", [&] { x86_emit_mov_imm32(g, X86_EAX, 1); });
        x86_patch_rel32_here(g, field);
    }
    // A field patched at once holds 0.
    l.add("je {end}", [&] { x86_patch_rel32_here(g, x86_emit_jcc(g, X86_CC_E)); }, "0F 84 00 00 00 00");
    // The jump skips the mov, so edi becomes 1 just when the condition doesn't hold. The 5 in its
    // rel32 is the length of that mov.
    l.add("jae {end}; mov edi,0x1", [&] { x86_emit_jcc_over_mov_edi_1(g, X86_CC_AE); });
    l.cases.back().want = "jae " + hex(l.cases.back().end) + "; mov edi,0x1";
    l.cases.back().bytes = "0F 83 05 00 00 00 BF 01 00 00 00";
    // Backwards: a negative rel32.
    uint64_t top = g->code.length;
    // A jump to its own first byte: the distance is taken from the end of its 5 bytes, so it is
    // -5, or FB FF FF FF.
    l.add("jmp " + hex(top), [&] { x86_emit_jmp_to(g, top); }, "E9 FB FF FF FF");
    // A patch list, patched to the end and emptied.
    U64Vec list{};
    // The three jumps share a target that is known only after the last one, so their cases are
    // entered by hand below, 6 bytes each and in code order. Their rel32 values come out as 12, 6
    // and 0.
    uint64_t first = g->code.length;
    for (int i = 0; i < 3; i++) u64vec_push(&list, x86_emit_jcc(g, X86_CC_NE));
    uint64_t end = g->code.length;
    x86_patch_list_here(g, &list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.items, nullptr);
    for (int i = 0; i < 3; i++) l.cases.push_back(Case{"jne " + hex(end), "", first + 6 * i, first + 6 * i + 6});
    // Calls of emitted runtime routines, forwards and backwards.
    l.add("call 0x1", [&] { x86_emit_call_runtime(g, 1); });
    l.add("call " + hex(top), [&] { x86_emit_call_runtime(g, top); });
    // An own function's call reaches its entry; its callback entry, the data,
    // the code and the import slots are absolute addresses.
    g->func_entry[5] = 0x1234;
    g->func_callback_entry[6] = 0x4560;
    l.add("call 0x1234", [&] { x86_emit_call_function(g, 5); });
    // The case emits just the opcode; the fixup call appends the four-byte field itself and
    // records where it lies. The other fixup cases below work the same way.
    l.add("mov eax," + hex(DATA_BASE + 0x10), [&] {
        buf_emit_bytes(&g->code, 1, 0xB8);
        x86_add_data_fixup(g, 0x10);
    });
    l.add("mov eax,DWORD PTR ds:" + hex(DATA_BASE + 0x20), [&] {
        buf_emit_bytes(&g->code, 2, 0x8B, 0x05);
        x86_add_data_fixup(g, 0x20);
    });
    l.add("push 0x99", [&] {
        buf_emit_bytes(&g->code, 1, 0x68);
        x86_add_code_fixup(g, 0x99);
    });
    l.add("push 0x4560", [&] {
        buf_emit_bytes(&g->code, 1, 0x68);
        x86_add_callback_fixup(g, 6);
    });
    for (const char* name : {"a", "b", "c"}) x86_import(g, "lib.so", name);
    // One address for each of the three imports above, in the order of their numbers.
    l.import_slots = {0x300000, 0x300004, 0x300008};
    // The field receives the address of the slot, not of the imported function: FF 15 calls
    // through the pointer stored there.
    l.add("call DWORD PTR ds:0x300008", [&] {
        buf_emit_bytes(&g->code, 2, 0xFF, 0x15);
        x86_add_import_fixup(g, 2);
    });
    l.add("mov eax,ds:0x300004", [&] {
        buf_emit_bytes(&g->code, 1, 0xA1);
        x86_add_import_fixup(g, 1);
    });
    l.check();
}

TEST(X86Encode, RuntimeRoutineNotEmittedIsAnInternalError) {
    X86Gen g{};
    // The build report is shared by all tests in the process, so it is cleared before and after;
    // otherwise an earlier error would be compared here.
    backend_clear_report();
    g.cur_file = "lib.cvh";
    // One byte up front makes "nothing emitted" visible as a length that stays 1.
    buf_emit_bytes(&g.code, 1, 0xCC);
    x86_emit_call_runtime(&g, 0);
    EXPECT_EQ(g.code.length, 1u);
    EXPECT_TRUE(g.failed);
    EXPECT_STREQ(g.error_text, "internal error: a runtime routine was called before it was emitted");
    // No source position belongs to an internal error, so the line is 0, while the file is still
    // taken from cur_file.
    EXPECT_EQ(backend_build_report()->error_line, 0);
    EXPECT_STREQ(backend_build_report()->error_file, "lib.cvh");
    // Once more: nothing emitted, the first message kept.
    x86_emit_call_runtime(&g, 0);
    EXPECT_EQ(g.code.length, 1u);
    x86_gen_free(&g);
    backend_clear_report();
}

TEST(X86Encode, PatchOutsideTheCodeIsNeverWritten) {
    X86Gen g{};
    backend_clear_report();
    // The jump is 6 bytes with its field at 2. A field at 3 would need bytes 3 to 6, one past the
    // end, so the patch is refused as a whole and the code stays as it was.
    uint64_t field = x86_emit_jcc(&g, X86_CC_E);
    x86_patch_rel32_here(&g, field + 1);
    EXPECT_TRUE(g.failed);
    EXPECT_STREQ(g.error_text, "internal error: a jump at code offset 3 lies outside the code");
    EXPECT_EQ(byte_text(g.code.data, g.code.length), "0F 84 00 00 00 00");
    x86_gen_free(&g);
    backend_clear_report();
}

// ---- resolving fixups -------------------------------------------------------------------

TEST(X86Fixups, EachListResolvesToItsAddress) {
    X86Gen g{};
    g.func_count = 3;
    g.func_entry = (uint64_t*)xcalloc(4, sizeof(uint64_t));
    g.func_callback_entry = (uint64_t*)xcalloc(4, sizeof(uint64_t));
    g.func_entry[2] = 0x100;
    g.func_callback_entry[1] = 0x180;
    // Ten bytes of data, so X86_DATA_END resolves to the data base plus 10, 0x0804B00A.
    buf_append(&g.data, "0123456789", 10);
    // An absolute address of its own: offsets from X86_STACK_AREA_BASE on are counted from here,
    // not from the data base.
    g.stack_area = 0x00500000;
    x86_import(&g, "libc.so.6", "puts");
    x86_import(&g, "libc.so.6", "exit");
    const uint32_t slots[] = {0x0804C010, 0x0804C014};
    buf_emit_bytes(&g.code, 1, 0xCC);
    // The offsets noted at the right are those of the four-byte fields. This one is 2, after the
    // CC byte and the call opcode; the fixups that follow add no opcode, so their fields lie 4
    // apart.
    x86_emit_call_function(&g, 2);                  // field at 2
    x86_add_callback_fixup(&g, 1);                  // 6
    x86_add_data_fixup(&g, 4);                      // 10
    x86_add_data_fixup(&g, X86_DATA_END);           // 14: the first byte after the data
    x86_add_data_fixup(&g, X86_STACK_AREA_BASE);    // 18: the stack area
    x86_add_data_fixup(&g, X86_STACK_AREA_BASE + 0x4000);   // 22
    x86_add_code_fixup(&g, 0x20);                   // 26
    x86_add_import_fixup(&g, 1);                    // 30
    // Records that name nothing, or whose field is not inside the code, are
    // skipped.
    x86_emit_call_function(&g, 3);                  // 35: index = func_count
    // Two imports exist, numbered 0 and 1, so 2 names none. The field is still emitted and stays
    // 0.
    x86_add_import_fixup(&g, 2);                    // 39
    // fixup_add makes a record without emitting a field. At offset 41 of 43 only two of its four
    // bytes would fit; a partial write would show up in the word at 39.
    fixup_add(&g.code_fixups, g.code.length - 2, 0x30);
    x86_apply_fixups(&g, 0x08049000, 0x0804B000, slots);
    // Puts the word together byte by byte, lowest first, so the result doesn't depend on the byte
    // order of the host.
    auto word = [&](uint64_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= (uint32_t)g.code.data[at + i] << (8 * i);
        return v;
    };
    // A call is relative to the end of its field: 0x100 - 6 = 0xFA. The code base doesn't enter,
    // as caller and target move together; the other fields hold absolute addresses.
    EXPECT_EQ(word(2), 0x100u - 2 - 4);
    EXPECT_EQ(word(6), 0x08049180u);
    EXPECT_EQ(word(10), 0x0804B004u);
    EXPECT_EQ(word(14), 0x0804B00Au);
    EXPECT_EQ(word(18), 0x00500000u);
    EXPECT_EQ(word(22), 0x00504000u);
    EXPECT_EQ(word(26), 0x08049020u);
    EXPECT_EQ(word(30), 0x0804C014u);
    EXPECT_EQ(word(35), 0u);
    EXPECT_EQ(word(39), 0u);
    EXPECT_EQ(g.code.length, 43u);
    x86_gen_free(&g);
}

TEST(X86Gen, ImportsAreNumberedByPair) {
    X86Gen g{};
    EXPECT_EQ(x86_import(&g, "KERNEL32.dll", "GetStdHandle"), 0);
    EXPECT_EQ(x86_import(&g, "KERNEL32.dll", "WriteFile"), 1);
    EXPECT_EQ(x86_import(&g, "KERNEL32.dll", "GetStdHandle"), 0);
    // The same symbol from another library is another import; case counts.
    EXPECT_EQ(x86_import(&g, "msvcrt.dll", "exit"), 2);
    EXPECT_EQ(x86_import(&g, "ucrtbase.dll", "exit"), 3);
    EXPECT_EQ(x86_import(&g, "MSVCRT.dll", "exit"), 4);
    EXPECT_EQ(x86_import(&g, "msvcrt.dll", "exit"), 2);
    // Past the first 16 entries the table grows and keeps every pair.
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back("f" + std::to_string(i));
    // Five pairs are already in the table, so the new ones start at 5. The second loop must find
    // the same numbers and add nothing, which leaves 45.
    for (int i = 0; i < 40; i++) EXPECT_EQ(x86_import(&g, "user32.dll", names[i].c_str()), 5 + i);
    for (int i = 0; i < 40; i++) EXPECT_EQ(x86_import(&g, "user32.dll", names[i].c_str()), 5 + i);
    EXPECT_EQ(g.imports.count, 45u);
    EXPECT_STREQ(g.imports.libraries[4], "MSVCRT.dll");
    x86_gen_free(&g);
    EXPECT_EQ(g.imports.count, 0u);
}

TEST(X86Gen, OnlyTheFirstErrorIsKept) {
    X86Gen g{};
    backend_clear_report();
    g.cur_file = "a.cv";
    // The position goes in front of error_text as "3:7: ", while the build report keeps line,
    // column and bare message apart.
    x86_error(&g, 3, 7, "the type %s isn't supported by the 32-bit backend yet", "f128");
    EXPECT_TRUE(g.failed);
    EXPECT_STREQ(g.error_text, "3:7: the type f128 isn't supported by the 32-bit backend yet");
    // The file changes as well, so that the check of error_file shows the whole first record is
    // kept, not just its text.
    g.cur_file = "b.cv";
    x86_error(&g, 9, 1, "later");
    EXPECT_STREQ(g.error_text, "3:7: the type f128 isn't supported by the 32-bit backend yet");
    const BuildReport* r = backend_build_report();
    EXPECT_STREQ(r->error_file, "a.cv");
    EXPECT_EQ(r->error_line, 3);
    EXPECT_EQ(r->error_column, 7);
    EXPECT_STREQ(r->error_message, "the type f128 isn't supported by the 32-bit backend yet");
    x86_gen_free(&g);

    // Without a line the message stands alone.
    backend_clear_report();
    // g is used again after x86_gen_free. As a second error is ignored while the first stands,
    // this message being recorded shows that the free also reset the failure.
    x86_error(&g, 0, 0, "goto to a label that doesn't exist in this function: '%s'", "l");
    EXPECT_STREQ(g.error_text, "goto to a label that doesn't exist in this function: 'l'");
    EXPECT_EQ(backend_build_report()->error_line, 0);
    x86_gen_free(&g);
    backend_clear_report();
}

TEST(X86Gen, FunctionsAreFoundByTheirFirstName) {
    X86Gen g{};
    // "f" stands at 1 and 3, and the lookup must return the lower index. A name that isn't there
    // gives -1.
    const char* names[] = {"main", "f", "g", "f"};
    g.func_count = 4;
    // The array comes from the heap and is left to x86_gen_free, but the names in it are literals
    // and must not be freed.
    g.func_names = (const char**)xcalloc(5, sizeof(const char*));
    for (int i = 0; i < 4; i++) g.func_names[i] = names[i];
    EXPECT_EQ(x86_function_index(&g, "main"), 0);
    EXPECT_EQ(x86_function_index(&g, "f"), 1);
    EXPECT_EQ(x86_function_index(&g, "g"), 2);
    EXPECT_EQ(x86_function_index(&g, "h"), -1);
    x86_gen_free(&g);
}

}  // namespace
