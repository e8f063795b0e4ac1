// The x86-64 runtime routines, start-up code and entry wrappers as bytes: the
// forms whose bytes are fixed, the texts and their order, the import and call
// fixups of the Windows and freestanding forms, the stack alignment at every
// KERNEL32 call, and that all of it decodes (objdump). The Linux forms also
// run, in x64_runtime_run_test.cpp.
#include "x64_program_fixture.h"

#include <map>

namespace {

using namespace x64prog;

// "48 8D 05 ?? ?? ?? ??": "??" matches any byte.
bool bytes_match(const X64Gen& g, uint64_t at, const std::string& pattern) {
    // Two cursors advance separately: p over the pattern's characters, i over the code. Spaces
    // move only p, and a two-character token moves p by two and i by one, so "0F 05" compares two
    // code bytes.
    uint64_t i = at;
    for (size_t p = 0; p < pattern.size();) {
        if (pattern[p] == ' ') {
            p++;
            continue;
        }
        if (i >= g.code.length) return false;
        std::string token = pattern.substr(p, 2);
        if (token != "??" && (uint8_t)strtoul(token.c_str(), nullptr, 16) != g.code.data[i]) return false;
        i++;
        p += 2;
    }
    return true;
}

uint64_t pattern_length(const std::string& pattern) {
    uint64_t n = 0;
    for (size_t p = 0; p < pattern.size(); p++)
        if (pattern[p] != ' ' && (p == 0 || pattern[p - 1] == ' ')) n++;
    return n;
}

// On a mismatch this prints the bytes found over the pattern's length beside the wanted pattern.
// The arguments are expanded more than once, so pass expressions without side effects.
#define EXPECT_BYTES(g, at, pattern)                                                                 \
    EXPECT_TRUE(bytes_match(g, at, pattern)) << "at " << (at) << ": " << hex_bytes(g, at, (at) + pattern_length(pattern)) \
                                             << "\n  wanted " << (pattern)

// The target of the fixup whose field is at position, or -1.
int64_t fixup_at(const FixupList& list, uint64_t position) {
    // The position is that of the 4-byte field, not of the instruction: for "48 8D 05" followed by
    // a displacement it is the instruction's offset plus 3, for "E8" plus 1. The first match wins.
    for (uint64_t i = 0; i < list.count; i++)
        if (list.items[i].position == position) return list.items[i].target;
    return -1;
}

// Emits what a build emits around the routines: the runtime, the memory
// primitives and the start-up code. Returns the entry point.
uint64_t emit_all(Build& b) {
    // The start-up code goes last, so the entry point is also the end of the last routine;
    // routine_end relies on that.
    x64_emit_runtime(&b.gen);
    x64_emit_os_mem_routines(&b.gen);
    return x64_emit_startup(&b.gen);
}

// Every byte decodes, instruction after instruction, and each routine starts
// on an instruction.
void expect_decodes(const X64Gen& g, const std::vector<uint64_t>& starts) {
    std::vector<Insn> insns = disassemble(g.code.data, g.code.length);
    // An ASSERT in a helper leaves the helper but not the calling test, which goes on with its
    // remaining checks.
    ASSERT_FALSE(insns.empty());
    std::map<uint64_t, bool> is_start;
    // The offset where the next instruction must begin; starting at 0 makes the byte before the
    // first routine part of the check.
    uint64_t next = 0;
    for (const Insn& insn : insns) {
        EXPECT_EQ(insn.offset, next) << "a gap before " << insn.text;
        EXPECT_EQ(insn.text.find("(bad)"), std::string::npos) << "at " << insn.offset << ": " << insn.bytes;
        is_start[insn.offset] = true;
        // The byte text is two digits per byte with single spaces between, so n bytes take 3n - 1
        // characters: "48 89 e5" has 8, and (8 + 1) / 3 is 3.
        next = insn.offset + (insn.bytes.size() + 1) / 3;
    }
    // Catches code left over after the last decoded instruction, which the gap check inside the
    // loop cannot see.
    EXPECT_EQ(next, g.code.length);
    for (uint64_t s : starts) EXPECT_TRUE(is_start.count(s)) << "routine at " << s << " is inside an instruction";
}

// The routines in the order they are emitted.
struct Routine {
    const char* name;
    RuntimeRoutine routine;
};
// routine_end finds where a routine stops from this table. A routine missing here would be counted
// as part of the one before it, and its import and call fixups would show up in the wrong row.
const Routine routines[] = {
    {"write", RT_WRITE},                     {"exit", RT_EXIT},
    {"print_uint", RT_PRINT_UINT},           {"print_int", RT_PRINT_INT},
    {"print_str", RT_PRINT_STR},             {"print_bool", RT_PRINT_BOOL},
    {"os_write", RT_OS_WRITE},               {"os_read", RT_OS_READ},
    {"os_open", RT_OS_OPEN},                 {"os_close", RT_OS_CLOSE},
    {"os_std", RT_OS_STD},                   {"crash", RT_FAIL_CRASH},
    {"stack_overflow", RT_FAIL_STACK},       {"error", RT_FAIL},
    {"put_int", RT_PUT_INT},                 {"index_error", RT_INDEX_ERROR},
    {"mem_get", RT_OS_MEM_GET},              {"mem_put", RT_OS_MEM_PUT},
    {"alloc", RT_ALLOC},                     {"dealloc", RT_DEALLOC},
    {"realloc", RT_REALLOC},                 {"fault", RT_CRASH_HANDLER},
    {"thread_entry", RT_THREAD_ENTRY},       {"thread_start", RT_THREAD_START},
    {"thread_wait", RT_THREAD_WAIT},         {"enter_thread", RT_THREAD_ADOPT},
    {"os_mem_get", RT_TABLE_MEM_GET},        {"os_mem_put", RT_TABLE_MEM_PUT},
};

// A zero in g.rt means the routine does not exist in this form. That is unambiguous because offset
// 0 holds the CC byte, and the first routine starts at 1.
std::vector<uint64_t> routine_starts(const X64Gen& g) {
    std::vector<uint64_t> starts;
    for (const Routine& r : routines)
        if (g.rt[r.routine]) starts.push_back(g.rt[r.routine]);
    return starts;
}

// The end of the routine starting at start: the next routine's start.
uint64_t routine_end(const X64Gen& g, uint64_t start, uint64_t entry) {
    // Takes the smallest start strictly above the given one, with the entry as the upper bound.
    // The strict comparison matters where two routines share a start, as RT_ALLOC and
    // RT_OS_MEM_GET do without a heap: an equal start would give an empty range.
    uint64_t end = entry;
    for (const Routine& r : routines)
        if (g.rt[r.routine] > start && g.rt[r.routine] < end) end = g.rt[r.routine];
    return end;
}

TEST(X64Runtime, TextsFollowEachOtherEightAligned) {
    struct Row {
        uint32_t target;
        std::vector<std::string> names;
        std::vector<std::string> texts;
    };
    const std::string common[] = {"\n", "true\n", "false\n", runtime_text_index_error, runtime_text_out_of_bounds, ")",
                                  runtime_text_out_of_memory};
    // Targets 0 and 1 end with the invalid access and thread texts. Target 2 has no thread text;
    // instead it carries one of two system_alloc texts, chosen by whether the program defines that
    // function.
    std::vector<std::string> os(std::begin(common), std::end(common));
    os.push_back(runtime_text_invalid_access);
    os.push_back(runtime_text_thread_failed);
    std::vector<std::string> with_alloc(std::begin(common), std::end(common)), without_alloc = with_alloc;
    with_alloc.push_back(runtime_text_system_alloc_zero);
    without_alloc.push_back(runtime_text_no_system_alloc);
    with_alloc.push_back(runtime_text_invalid_access);
    without_alloc.push_back(runtime_text_invalid_access);
    const Row rows[] = {
        {0, {}, os}, {1, {}, os}, {2, {"system_alloc"}, with_alloc}, {2, {}, without_alloc},
    };
    // The routines carry text lengths as immediates, which other tests match as bytes: 7C is the
    // 124 of the invalid access text and 51 the 81 of the missing system_alloc text. Rewording a
    // text means changing those patterns too.
    const size_t lengths[] = {1, 5, 6, 21, 23, 1, 93};
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(common[i].size(), lengths[i]);
    EXPECT_EQ(strlen(runtime_text_system_alloc_zero), 56u);
    EXPECT_EQ(strlen(runtime_text_no_system_alloc), 81u);
    EXPECT_EQ(strlen(runtime_text_invalid_access), 124u);
    EXPECT_EQ(strlen(runtime_text_thread_failed), 98u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        Build b(row.target, row.names);
        // The build already has data before the runtime is emitted, so the comparison covers just
        // what this call appends.
        uint64_t at = b.gen.data.length;
        x64_emit_runtime(&b.gen);
        std::string data((const char*)b.gen.data.data + at, (size_t)(b.gen.data.length - at));
        std::string want;
        // Padding is worked out from the absolute data offset, not from the text's own length.
        // With at on a multiple of 8, "\n" sits at 0, "true\n" at 8 after seven zero bytes, and
        // "false\n" at 16 after three. Nothing pads the last text, so data appended after it would
        // fail the comparison.
        for (const std::string& t : row.texts) {
            while ((at + want.size()) % 8) want += '\0';
            want += t;
        }
        EXPECT_EQ(data, want);
    }
}

TEST(X64Runtime, LinuxFormsHaveTheirBytes) {
    // Names given to Build become function indices in order, so __rt.chain is function 0, the
    // target expected in the call fixup below.
    Build b(0, {"__rt.chain"});
    uint64_t entry = emit_all(b);
    const X64Gen& g = b.gen;
    EXPECT_EQ(g.code.data[0], 0xCC);
    EXPECT_EQ(g.rt[RT_WRITE], 1u);
    // System call 1 is write. The arguments already sit in the registers the kernel reads, so the
    // routine just loads the number, makes the call and returns.
    EXPECT_BYTES(g, g.rt[RT_WRITE], "B8 01 00 00 00 0F 05 C3");
    // Number 231, exit_group, ends the process with its threads; control does not come back, so no
    // return is expected here.
    EXPECT_BYTES(g, g.rt[RT_EXIT], "B8 E7 00 00 00 0F 05");
    // Five routines back to back: write takes 8 bytes, read 5 (its number is 0, set by a two-byte
    // xor), open 8 and close 8, so the last one starts at 8 + 5 + 8 + 8 = 29. That one hands its
    // argument back, since a Linux standard stream is its own descriptor number.
    EXPECT_BYTES(g, g.rt[RT_OS_WRITE], "B8 01 00 00 00 0F 05 C3 31 C0 0F 05 C3 B8 02 00 00 00 0F 05 C3 "
                                   "B8 03 00 00 00 0F 05 C3 48 89 F8 C3");
    EXPECT_EQ(g.rt[RT_OS_READ], g.rt[RT_OS_WRITE] + 8);
    EXPECT_EQ(g.rt[RT_OS_STD], g.rt[RT_OS_WRITE] + 29);
    // The error entries share one body that calls __rt.chain with the mode.
    EXPECT_BYTES(g, g.rt[RT_FAIL_CRASH], "41 BF 01 00 00 00 EB 0B 41 BF 02 00 00 00 EB 03 45 31 FF "
                                "41 57 BF 02 00 00 00 E8 ?? ?? ?? ?? E8 00 00 00 00 48 83 C4 08 BF 01 00 00 00 E8");
    // The entries put their mode in r15: 1 for a crash, 2 for a stack overflow, 0 for a plain
    // error. The first two take 8 bytes, ending in a short jump to the body at offset 19: EB 0B
    // goes from 8 to 19 and EB 03 from 16 to 19.
    EXPECT_EQ(g.rt[RT_FAIL_STACK], g.rt[RT_FAIL_CRASH] + 8);
    EXPECT_EQ(g.rt[RT_FAIL], g.rt[RT_FAIL_CRASH] + 16);
    // The body pushes the mode (to 21), loads edi (to 26) and makes a first call (to 31). The
    // second call's opcode is at 31 and its field at 32; target 0 is __rt.chain.
    EXPECT_EQ(fixup_at(g.call_fixups, g.rt[RT_FAIL_CRASH] + 32), 0);
    // The pointer arrives in rax. Null jumps 14 bytes ahead to the return. Otherwise the mapping
    // starts 16 bytes below the pointer, its first word holds the size, and system call 11,
    // munmap, releases it.
    EXPECT_BYTES(g, g.rt[RT_OS_MEM_PUT], "48 85 C0 74 0E 48 8D 78 F0 48 8B 37 B8 0B 00 00 00 0F 05 C3");
    // With no heap functions in the program, the allocator entries are the same code as the
    // operating system's memory routines.
    EXPECT_EQ(g.rt[RT_ALLOC], g.rt[RT_OS_MEM_GET]);
    EXPECT_EQ(g.rt[RT_DEALLOC], g.rt[RT_OS_MEM_PUT]);
    EXPECT_BYTES(g, g.rt[RT_CRASH_HANDLER], "48 8D 35 ?? ?? ?? ?? BA 7C 00 00 00 E8");
    // These take their argument in rdi and the routines they call take it in rax, so each is a
    // move, a call and a return: 3 + 5 + 1 = 9 bytes, hence the second one at plus 9.
    EXPECT_BYTES(g, g.rt[RT_TABLE_MEM_GET], "48 89 F8 E8 ?? ?? ?? ?? C3 48 89 F8 E8 ?? ?? ?? ?? C3");
    EXPECT_EQ(g.rt[RT_TABLE_MEM_PUT], g.rt[RT_TABLE_MEM_GET] + 9);
    EXPECT_EQ(g.rt[RT_THREAD_ENTRY], 0u);

    // Start-up: the block, gs, the argument pointer, the primitive table, the
    // soft stack limit.
    EXPECT_BYTES(g, entry, "48 8D 05 ?? ?? ?? ?? 48 89 05 ?? ?? ?? ?? 49 89 E4 B8 9E 00 00 00 BF 01 10 00 00 "
                           "48 8D 35 ?? ?? ?? ?? 0F 05 4C 89 25 ?? ?? ?? ??");
    // The runtime block lies at data offset 120. The first two instructions store its own address
    // in its first word, which is why a later load from gs:[0] yields the block's address. System
    // call 158 with code 0x1001 then points gs at it.
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 3), 120);
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 10), 120);
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 30), 120);
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 39), X64_DATA_ARGS);
    uint64_t at = entry + 43;
    const uint64_t primitives[7] = {g.rt[RT_OS_WRITE],   g.rt[RT_OS_READ],    g.rt[RT_OS_OPEN], g.rt[RT_OS_CLOSE],
                                    g.rt[RT_TABLE_MEM_GET], g.rt[RT_TABLE_MEM_PUT], g.rt[RT_OS_STD]};
    // One table entry is a 7-byte lea of the routine and a 7-byte store into the table, hence
    // steps of 14.
    for (int k = 0; k < 7; k++, at += 14) {
        ASSERT_TRUE(bytes_match(g, at, "48 8D 05 ?? ?? ?? ?? 48 89 05 ?? ?? ?? ??")) << k;
        // The lea needs no fixup, as both ends are in the code: its displacement counts from the
        // end of the instruction, at + 7. The routines lie before the start-up code, so it is
        // negative. The top byte is widened to unsigned before the shift by 24 to keep the shift
        // from overflowing int.
        int32_t rel = (int32_t)(g.code.data[at + 3] | g.code.data[at + 4] << 8 | g.code.data[at + 5] << 16 |
                                (uint32_t)g.code.data[at + 6] << 24);
        EXPECT_EQ(at + 7 + rel, primitives[k]) << k;
        EXPECT_EQ(fixup_at(g.data_fixups, at + 10), X64_DATA_PRIMITIVES + 8 * k);
    }
    // Asks getrlimit for the stack limit (resource 3) and reads the soft value back. A value of 1
    // GiB (0x40000000) or more, which includes unlimited, is replaced by 8 MiB (0x800000); a
    // smaller one jumps over the replacement.
    EXPECT_BYTES(g, at, "BF 03 00 00 00 48 8D 35 ?? ?? ?? ?? B8 61 00 00 00 0F 05 48 8B 05 ?? ?? ?? ?? "
                        "48 B9 00 00 00 40 00 00 00 00 48 39 C8 72 05 B8 00 00 80 00");
    // The getrlimit result and the signal action are the last records of the data.
    int64_t action = (int64_t)g.data.length - 32, limit = action - 16;
    // Counting back from the end of the data, the action takes 32 bytes and the limit pair 16.
    // Emitting more data after them would shift both offsets computed here.
    EXPECT_EQ(limit % 8, 0);
    EXPECT_EQ(fixup_at(g.data_fixups, at + 8), limit);
    EXPECT_EQ(fixup_at(g.data_fixups, at + 22), limit);
    expect_decodes(g, routine_starts(g));
}

TEST(X64Runtime, LinuxExitAndAllocatorForms) {
    {
        Build b(0, {});
        // With an exit import set, the routine aligns the stack and calls through the import slot.
        // The and takes 4 bytes and FF 15 two, so the field is at 6; it stays zero and the fixup
        // names import 5.
        b.gen.exit_import = 5;
        x64_emit_runtime(&b.gen);
        EXPECT_BYTES(b.gen, b.gen.rt[RT_EXIT], "48 83 E4 F0 FF 15 00 00 00 00");
        EXPECT_EQ(fixup_at(b.gen.import_fixups, b.gen.rt[RT_EXIT] + 6), 5);
        EXPECT_EQ(b.gen.import_fixups.count, 1u);
        EXPECT_EQ(b.gen.exit_jump_pos, 0u);
    }
    {
        Build b(0, {});
        // With static libraries, exit is a single jump whose field stays zero. Its position is
        // kept in exit_jump_pos instead of a fixup list, one byte past the E9.
        b.gen.has_static_libs = 1;
        x64_emit_runtime(&b.gen);
        EXPECT_BYTES(b.gen, b.gen.rt[RT_EXIT], "E9 00 00 00 00");
        EXPECT_EQ(b.gen.exit_jump_pos, b.gen.rt[RT_EXIT] + 1);
    }
    {
        // With the runtime source's heap, the allocator forwards to it; a
        // function reachability left out counts as missing.
        Build b(0, {"__rt.heap_alloc", "x", "__rt.heap_free", "__rt.heap_realloc"});
        // The extra name between the heap functions makes their indices 0, 2 and 3, so targets
        // found by counting instead of by name would fail below.
        x64_emit_runtime(&b.gen);
        const X64Gen& g = b.gen;
        // Arguments go to the heap functions on the stack. The first two forwarders are push,
        // call, add rsp,8 and ret, 1 + 5 + 4 + 1 = 11 bytes; the third pushes two values and drops
        // 16, which moves its call field from 2 to 3.
        EXPECT_BYTES(g, g.rt[RT_ALLOC], "50 E8 00 00 00 00 48 83 C4 08 C3 50 E8 00 00 00 00 48 83 C4 08 C3 "
                                    "50 51 E8 00 00 00 00 48 83 C4 10 C3");
        EXPECT_EQ(g.rt[RT_DEALLOC], g.rt[RT_ALLOC] + 11);
        EXPECT_EQ(g.rt[RT_REALLOC], g.rt[RT_ALLOC] + 22);
        EXPECT_EQ(fixup_at(g.call_fixups, g.rt[RT_ALLOC] + 2), 0);
        EXPECT_EQ(fixup_at(g.call_fixups, g.rt[RT_DEALLOC] + 2), 2);
        EXPECT_EQ(fixup_at(g.call_fixups, g.rt[RT_REALLOC] + 3), 3);

        Build unreached(0, {"__rt.heap_alloc", "__rt.heap_free", "__rt.heap_realloc"});
        unreached.gen.func_reached = (uint8_t*)xcalloc(3, 1);
        // The zeroed array leaves function 2, __rt.heap_realloc, unreached. One missing function
        // is enough to give up the whole heap: alloc falls back to the system routine and no call
        // to the other two is emitted.
        unreached.gen.func_reached[0] = unreached.gen.func_reached[1] = 1;
        x64_emit_runtime(&unreached.gen);
        EXPECT_EQ(unreached.gen.rt[RT_ALLOC], unreached.gen.rt[RT_OS_MEM_GET]);
        EXPECT_EQ(unreached.gen.call_fixups.count, 0u);
    }
}

TEST(X64Runtime, HaltLoopAndRuntimeBlockLoads) {
    {
        Build b(2, {});
        // The low two bits of cs are the privilege level. In ring 0 the code disables interrupts
        // and halts, jumping back to hlt at 7 in case something still wakes it. Elsewhere hlt
        // would fault, so it jumps to 10 and spins on pause.
        emit_halt_forever(&b.gen.code);
        EXPECT_EQ(hex_bytes(b.gen, 0, b.gen.code.length), "8C C8 A8 03 75 04 FA F4 EB FD F3 90 EB FC");
        std::vector<Insn> insns = disassemble(b.gen.code.data, b.gen.code.length);
        std::string text;
        for (const Insn& insn : insns) text += insn.text + "; ";
        EXPECT_EQ(text, "mov eax,cs; test al,0x3; jne 0xa; cli; hlt; jmp 0x7; pause; jmp 0xa; ");
    }

    for (uint32_t target : {0u, 1u, 2u}) {
        Build b(target, {});
        // The register number goes into bits 3 to 5 of the ModRM byte. For target 0 and register 3
        // that is 3 << 3 | 4 = 1C, and the 25 after it selects an absolute address, giving a load
        // of rbx from gs:[0].
        for (int32_t reg = 0; reg < 8; reg++) {
            uint64_t at = b.gen.code.length;
            x64_emit_load_runtime_block(&b.gen, reg);
            char modrm[8];
            switch (target) {
                case 0:
                    snprintf(modrm, sizeof modrm, "%02X", reg << 3 | 4);
                    EXPECT_BYTES(b.gen, at, std::string("65 48 8B ") + modrm + " 25 00 00 00 00");
                    break;
                case 1: {
                    char second[8];
                    snprintf(modrm, sizeof modrm, "%02X", reg << 3 | 5);
                    snprintf(second, sizeof second, "%02X", reg << 3 | reg);
                    EXPECT_BYTES(b.gen, at, std::string("48 8B ") + modrm + " ?? ?? ?? ?? 65 48 8B " + second);
                    // On Windows the offset of the thread's slot is known only at run time, so it
                    // is read from this data field first and the block's address is then loaded
                    // through gs.
                    EXPECT_EQ(fixup_at(b.gen.data_fixups, at + 3), (int64_t)b.gen.tls_slot_offset);
                    break;
                }
                default:
                    // A freestanding program has a single static block, so its address is computed
                    // directly, with no segment register involved.
                    snprintf(modrm, sizeof modrm, "%02X", reg << 3 | 5);
                    EXPECT_BYTES(b.gen, at, std::string("48 8D ") + modrm + " ?? ?? ?? ??");
                    EXPECT_EQ(fixup_at(b.gen.data_fixups, at + 3), 120);
            }
        }
        expect_decodes(b.gen, {});
    }
}

// The rsp of a Windows routine, followed through its straight-line code: at
// every call into KERNEL32 the stack must be 16-aligned with at least 32
// bytes below the frame's alignment point. rsp is 8 past a multiple of 16 at
// entry (a return address was pushed).
void expect_aligned_import_calls(const X64Gen& g, const std::vector<Insn>& insns, uint64_t start, uint64_t end,
                                 const char* name) {
    int64_t delta = 0;          // rsp - the entry rsp, while known
    bool aligned = false;       // after and rsp, -16: delta counts from the aligned point
    int64_t rbp_delta = 0;
    bool rbp_aligned = false;
    int64_t below_alignment = 0;
    for (const Insn& insn : insns) {
        // The list covers the whole program, so instructions outside this routine are skipped;
        // jumps are not followed, and code counts in address order.
        if (insn.offset < start || insn.offset >= end) continue;
        const std::string& t = insn.text;
        if (t.rfind("push ", 0) == 0) delta -= 8, below_alignment += 8;
        else if (t.rfind("pop ", 0) == 0) delta += 8, below_alignment -= 8;
        else if (t == "mov rbp,rsp") rbp_delta = delta, rbp_aligned = aligned;
        else if (t == "mov rsp,rbp") delta = rbp_delta, aligned = rbp_aligned;
        else if (t == "and rsp,0xfffffffffffffff0") aligned = true, delta = 0, below_alignment = 0;
        else if (t.rfind("sub rsp,0x", 0) == 0) {
            // "sub rsp," is 8 characters, so the number is parsed from its 0x on.
            int64_t n = (int64_t)strtoull(t.c_str() + 8, nullptr, 16);
            delta -= n;
            below_alignment += n;
        } else if (t.rfind("add rsp,0x", 0) == 0) {
            int64_t n = (int64_t)strtoull(t.c_str() + 8, nullptr, 16);
            delta += n;
            below_alignment -= n;
        }
        // The call is FF 15 followed by its 4-byte field, so the fixup sits 2 bytes in.
        uint64_t field = insn.offset + 2;
        if (t.rfind("call QWORD PTR [rip+", 0) == 0 && fixup_at(g.import_fixups, field) >= 0) {
            // At entry rsp is 8 below a multiple of 16, so that multiple is the base. A lone sub
            // rsp,0x28 gives -40 - 8 = -48, which is aligned; sub rsp,0x20 gives -40, which is
            // not. After the and, delta already counts from an aligned point.
            int64_t rsp = aligned ? delta : delta - 8;   // relative to a multiple of 16
            // The remainder of a negative number is negative in C++, so 16 is added before the
            // second one: -40 gives -8, then 8.
            EXPECT_EQ(((rsp % 16) + 16) % 16, 0) << name << ": the call at " << insn.offset << " is misaligned";
            // The Windows x64 convention lets the callee write its four register arguments into 32
            // bytes just above the return address, so the caller must have reserved them.
            EXPECT_GE(below_alignment, 32) << name << ": no shadow space at " << insn.offset;
        }
    }
}

// The import indices a stretch of code calls, in order.
std::vector<int64_t> imports_between(const X64Gen& g, uint64_t start, uint64_t end) {
    // Keyed by position, so the result follows code order whatever order the fixups were recorded
    // in.
    std::map<uint64_t, int64_t> by_position;
    for (uint64_t i = 0; i < g.import_fixups.count; i++)
        if (g.import_fixups.items[i].position >= start && g.import_fixups.items[i].position < end) {
            EXPECT_TRUE(bytes_match(g, g.import_fixups.items[i].position - 2, "FF 15 00 00 00 00"));
            by_position[g.import_fixups.items[i].position] = g.import_fixups.items[i].target;
        }
    std::vector<int64_t> out;
    for (auto& p : by_position) out.push_back(p.second);
    return out;
}

TEST(X64Runtime, WindowsFormsCallTheirKernel32ImportsAligned) {
    Build b(1, {"__rt.chain", "cb"});
    // The wrapper copies a Pair by value and needs the declaration to know its size, 16 bytes.
    decl_list_push(&b.decls, fixture::decl("struct Pair { a: i64, b: i64 }"));
    b.gen.release = 1;
    uint64_t entry = emit_all(b);
    // Start-up code is bounded by hand because routine_end stops at the entry. The wrapper is
    // emitted right after, so this is also where it starts.
    uint64_t entry_end = b.gen.code.length;
    uint64_t wrapper = b.gen.code.length;
    // cb(i32, f64, str, i64, i64, f32, Pair): positions 0 to 3 in rcx, xmm1,
    // r8 and r9, the rest past the shadow space.
    x64_emit_entry_wrapper(&b.gen, 1, b.function("cb", {"i32", "f64", "str", "i64", "i64", "f32", "Pair"}, "f32"));
    const X64Gen& g = b.gen;
    EXPECT_EQ(b.gen.func_callback_entry[1], (int64_t)wrapper);
    ASSERT_FALSE(g.failed) << g.error_text;

    // The imports are indices into the import list, in the order the code calls them. An empty
    // list means the routine makes no import call of its own; it may still call another routine
    // that does.
    struct Row {
        const char* name;
        uint64_t start;
        std::vector<int64_t> imports;
    };
    const Row rows[] = {
        {"write", g.rt[RT_WRITE], {0, 1}},
        {"exit", g.rt[RT_EXIT], {2}},
        {"print_int", g.rt[RT_PRINT_INT], {}},
        {"os_write", g.rt[RT_OS_WRITE], {1}},
        {"os_read", g.rt[RT_OS_READ], {6}},
        {"os_open", g.rt[RT_OS_OPEN], {7}},
        {"os_close", g.rt[RT_OS_CLOSE], {8}},
        {"os_std", g.rt[RT_OS_STD], {0}},
        {"crash", g.rt[RT_FAIL_CRASH], {}},
        {"mem_get", g.rt[RT_OS_MEM_GET], {3}},
        {"mem_put", g.rt[RT_OS_MEM_PUT], {4}},
        {"realloc", g.rt[RT_REALLOC], {}},
        {"fault", g.rt[RT_CRASH_HANDLER], {}},
        {"thread_entry", g.rt[RT_THREAD_ENTRY], {}},
        {"thread_start", g.rt[RT_THREAD_START], {3, 11}},
        {"thread_wait", g.rt[RT_THREAD_WAIT], {12, 8, 4}},
        {"enter_thread", g.rt[RT_THREAD_ADOPT], {3}},
    };
    std::vector<Insn> insns = disassemble(g.code.data, g.code.length);
    for (const Row& row : rows) {
        uint64_t end = routine_end(g, row.start, entry);
        EXPECT_EQ(imports_between(g, row.start, end), row.imports) << row.name;
        expect_aligned_import_calls(g, insns, row.start, end, row.name);
    }
    EXPECT_EQ(imports_between(g, entry, entry_end), (std::vector<int64_t>{10, 9, 5}));
    expect_aligned_import_calls(g, insns, entry, entry_end, "start-up");
    // The rows above add up to 16 and start-up to 3, so a total of 19 shows that no import call
    // sits outside the stretches checked for alignment.
    EXPECT_EQ(g.import_fixups.count, 19u);

    // Start-up: a TLS index of 64 or more ends the program with status 3; the
    // slot's offset in the thread environment block; the block into it.
    EXPECT_BYTES(g, entry, "48 8D 05 ?? ?? ?? ?? 48 89 05 ?? ?? ?? ?? 55 48 89 E5 48 83 E4 F0 48 83 EC 20 FF 15 "
                           "00 00 00 00 48 89 EC 5D 83 F8 40 72 0A BF 03 00 00 00 E8 ?? ?? ?? ?? 89 C0 "
                           "48 8D 04 C5 80 14 00 00 48 89 05 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? 65 48 89 08");
    // The slot's offset is 0x1480 plus 8 times the index, where the thread environment block keeps
    // its 64 direct slots: index 5 gives 0x14A8. This field is where start-up saves the offset for
    // later loads.
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 64), (int64_t)g.tls_slot_offset);
    // The release flag through the TLS slot: mov qword [rcx+32], 1.
    bool release_flag = false;
    // The place of this store within the start-up code is not fixed, so each offset is tried.
    for (uint64_t at = entry; at + 8 <= entry_end; at++)
        if (bytes_match(g, at, "65 48 8B 09 48 C7 41 20 01 00 00 00")) release_flag = true;
    EXPECT_TRUE(release_flag);

    // The vectored handler: access violations only.
    EXPECT_BYTES(g, g.rt[RT_CRASH_HANDLER],
                 "48 8B 01 81 38 05 00 00 C0 74 03 31 C0 C3 48 8D 35 ?? ?? ?? ?? BA 7C 00 00 00 E8");

    // The wrapper reads the argument registers from their saved slots (a
    // copy clobbers rcx), floats from their own positions, later arguments
    // past the shadow space, and keeps xmm6 to xmm15.
    std::string text;
    for (const Insn& insn : insns)
        if (insn.offset >= wrapper) text += insn.text + "\n";
    // Seven pushes after rbp put rcx at -0x28, r8 at -0x30 and r9 at -0x38. Ten 16-byte saves take
    // 0xa0, so xmm6 is at -0xd8 and xmm15 at -0x48. The fifth argument is at +0x30: saved rbp,
    // return address, then 32 bytes of shadow space. The str and the Pair arrive as pointers and
    // are copied, 16 bytes apiece. With five 8-byte arguments that makes 72, the 0x48 dropped
    // after the call. The fragments are searched for separately, so their relative order is not
    // checked.
    for (const char* want : {
             "push rbp\nmov rbp,rsp\npush rbx\npush rsi\npush rdi\npush rdx\npush rcx\npush r8\npush r9\n"
             "sub rsp,0xa0\nmovdqu XMMWORD PTR [rbp-0xd8],xmm6\n",
             "movdqu XMMWORD PTR [rbp-0x48],xmm15\n",
             "movsxd rax,DWORD PTR [rbp-0x28]\npush rax\nmovq rax,xmm1\npush rax\nmov rsi,QWORD PTR [rbp-0x30]\n"
             "sub rsp,0x10\nmov rdi,rsp\nmov ecx,0x10\nrep movs BYTE PTR es:[rdi],BYTE PTR ds:[rsi]\n"
             "mov rax,QWORD PTR [rbp-0x38]\npush rax\nmov rax,QWORD PTR [rbp+0x30]\npush rax\n"
             "mov eax,DWORD PTR [rbp+0x38]\npush rax\nmov rsi,QWORD PTR [rbp+0x40]\nsub rsp,0x10\n",
             "mov rax,QWORD PTR gs:[rax]\ntest rax,rax\njne ",
             "add rsp,0x48\nmovd xmm0,eax\nmovdqu xmm6,XMMWORD PTR [rbp-0xd8]\n",
             "lea rsp,[rbp-0x18]\npop rdi\npop rsi\npop rbx\npop rbp\nret\n",
         })
        EXPECT_NE(text.find(want), std::string::npos) << "wanted\n" << want << "in\n" << text;
    expect_decodes(g, routine_starts(g));
}

TEST(X64Runtime, FreestandingFormsCallTheProgramsHooks) {
    const char* const hooks[] = {"system_write", "system_alloc", "system_free", "system_exit", "__rt.chain"};
    Build b(2, std::vector<std::string>(std::begin(hooks), std::end(hooks)));
    // A small stack with an easily recognised size; it reappears below as the stack top and,
    // divided by four, as the limit.
    b.gen.stack_size = 0x3000;
    uint64_t entry = emit_all(b);
    const X64Gen& g = b.gen;
    ASSERT_FALSE(g.failed) << g.error_text;
    struct Row {
        const char* name;
        uint64_t start;
        std::vector<int64_t> calls;   // function indices, in order
    };
    const Row rows[] = {
        {"write", g.rt[RT_WRITE], {0}}, {"exit", g.rt[RT_EXIT], {3}},     {"error", g.rt[RT_FAIL], {4}},
        {"mem_get", g.rt[RT_OS_MEM_GET], {1}}, {"mem_put", g.rt[RT_OS_MEM_PUT], {2}}, {"realloc", g.rt[RT_REALLOC], {}},
    };
    // Here the hooks are functions of the program, so they appear among the call fixups, with
    // targets following the order of the hooks array: write 0, alloc 1, free 2, exit 3, __rt.chain
    // 4.
    for (const Row& row : rows) {
        uint64_t end = routine_end(g, row.start, entry);
        std::map<uint64_t, int64_t> calls;
        for (uint64_t i = 0; i < g.call_fixups.count; i++)
            if (g.call_fixups.items[i].position >= row.start && g.call_fixups.items[i].position < end)
                calls[g.call_fixups.items[i].position] = g.call_fixups.items[i].target;
        std::vector<int64_t> have;
        for (auto& c : calls) have.push_back(c.second);
        EXPECT_EQ(have, row.calls) << row.name;
    }
    // The hook takes its three arguments on the stack, pushed first to last and dropped as 0x18
    // bytes; rbx is kept around the call.
    EXPECT_BYTES(g, g.rt[RT_WRITE], "53 57 56 52 E8 00 00 00 00 48 83 C4 18 5B C3");
    // A system_exit that returns runs into the halt loop, so the routine does not return to its
    // caller either way.
    EXPECT_BYTES(g, g.rt[RT_EXIT], "57 E8 00 00 00 00 48 83 C4 08 8C C8 A8 03 75 04 FA F4 EB FD F3 90 EB FC");
    // The write pushes the count and pops it as the result, so it reports the full count whatever
    // the hook did. Read returns 0, open -1, close 0, and the last one its argument.
    EXPECT_BYTES(g, g.rt[RT_OS_WRITE], "52 E8 ?? ?? ?? ?? 58 C3 31 C0 C3 48 C7 C0 FF FF FF FF C3 31 C0 C3 48 89 F8 C3");
    // The error body clears the static block's stack limit first.
    EXPECT_BYTES(g, g.rt[RT_FAIL], "45 31 FF 48 8D 0D ?? ?? ?? ?? 48 C7 41 08 00 00 00 00 41 57");
    EXPECT_EQ(fixup_at(g.data_fixups, g.rt[RT_FAIL] + 6), 120);
    EXPECT_EQ(g.rt[RT_ALLOC], g.rt[RT_OS_MEM_GET]);
    EXPECT_EQ(g.rt[RT_THREAD_START], 0u);
    EXPECT_EQ(g.rt[RT_THREAD_ADOPT], 0u);

    // Start-up: the loader's words, the stack past the image, SSE in ring 0,
    // the limit a quarter of a stack below 64 KiB above the image end.
    EXPECT_BYTES(g, entry, "48 89 3D ?? ?? ?? ?? 48 89 35 ?? ?? ?? ?? FC 48 8D 25 ?? ?? ?? ?? 8C C8 A8 03 75 18 "
                           "0F 20 C0 66 25 FB FF 66 83 C8 02 0F 22 C0 0F 20 E0 66 0D 00 06 0F 22 E0 DB E3 "
                           "48 8D 05 ?? ?? ?? ?? 48 8D 0D ?? ?? ?? ?? 48 89 41 08 B8 02 00 00 00 48 89 05");
    // The start-up code stores rdi in the second boot word and rsi in the first, before anything
    // can overwrite them.
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 3), (int64_t)g.boot_offset + 8);
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 10), (int64_t)g.boot_offset);
    // The stack grows down from 0x3000 past the end of the image. After that, code running in ring
    // 0 clears the emulation bit in cr0 and sets the SSE bits in cr4; elsewhere a jump of 24 bytes
    // skips this, since touching control registers would fault.
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 18), X64_IMAGE_END_BASE + 0x3000);
    // A quarter of the 0x3000 stack is 0xC00, so the limit sits that far above the image end; the
    // next instructions store it at offset 8 of the runtime block.
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 57), X64_IMAGE_END_BASE + 0xC00);
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 64), 120);
    EXPECT_EQ(fixup_at(g.data_fixups, entry + 80), X64_DATA_TARGET_KIND);
    expect_decodes(g, routine_starts(g));

    // Without hooks: output is dropped, exit halts, memory is an error, and
    // nothing is called.
    Build bare(2, {});
    x64_emit_runtime(&bare.gen);
    const X64Gen& h = bare.gen;
    EXPECT_BYTES(h, h.rt[RT_WRITE], "C3 8C C8 A8 03 75 04 FA F4 EB FD F3 90 EB FC");
    EXPECT_EQ(h.rt[RT_EXIT], h.rt[RT_WRITE] + 1);
    EXPECT_BYTES(h, h.rt[RT_OS_MEM_GET], "48 8D 35 ?? ?? ?? ?? BA 51 00 00 00 E8 ?? ?? ?? ?? C3");
    // The get routine is a 7-byte lea, a 5-byte length (81), a 5-byte call and a return. The put
    // routine starts at 17, on that same return, so freeing does nothing.
    EXPECT_EQ(h.rt[RT_OS_MEM_PUT], h.rt[RT_OS_MEM_GET] + 17);
    EXPECT_EQ(h.call_fixups.count, 0u);
    expect_decodes(h, routine_starts(h));
}

TEST(X64Runtime, FreestandingRuleNamesWhatIsMissing) {
    // A row gives a name, which hooks the program defines, and the expected message. The pair
    // syscall6 and syscall7 marks the upper edge of the refused system calls, and str_from_f64
    // shows that a need for memory is reported when both hooks are absent.
    struct Row {
        const char* name;
        bool has_write, has_alloc;
        const char* message;   // null: allowed
    };
    const Row rows[] = {
        {"file_open", true, true,
         "'file_open' needs an operating system, and a freestanding program has none (no files, arguments or "
         "standard input)"},
        {"stderr_handle", true, true,
         "'stderr_handle' needs an operating system, and a freestanding program has none (no files, arguments or "
         "standard input)"},
        {"syscall0", true, true, "'syscall0' calls into Linux -- a freestanding program has no operating system to call"},
        {"syscall6", true, true, "'syscall6' calls into Linux -- a freestanding program has no operating system to call"},
        {"syscall7", true, true, nullptr},
        {"syscall12", true, true, nullptr},
        {"print_i64", false, true,
         "'print_i64' needs somewhere to write: define fn system_write(stream: i32, bytes: *u8, count: usize)"},
        {"print_i64", true, false, nullptr},
        {"alloc", true, false, "'alloc' needs memory: define fn system_alloc(size: usize): *u8"},
        {"str_from_f64", false, false, "'str_from_f64' needs memory: define fn system_alloc(size: usize): *u8"},
        {"dealloc", true, false, nullptr},
        {"realloc_mem", true, true, nullptr},
        // A program's own functions, however their names begin.
        {"print_banner", false, false, nullptr},
        {"file_opener", false, false, nullptr},
        {"", false, false, nullptr},
    };
    for (const Row& row : rows) {
        // The rule receives the lookup's result, not the spelling, so print_banner and file_opener
        // pass despite their prefixes, as does an empty name.
        const char* message = freestanding_runtime_need(builtin_find(row.name), row.has_write, row.has_alloc);
        // STREQ compares the characters; a null expectation takes the other branch, where the
        // result itself must be null.
        if (row.message)
            EXPECT_STREQ(message, row.message) << row.name;
        else
            EXPECT_EQ(message, nullptr) << row.name;
    }
}

}  // namespace
