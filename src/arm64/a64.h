// The ARM64 back end (linux-arm64, and the Android shared library): the
// code-generator context that every ARM64 code generator of one build shares,
// the instruction encoders they write machine code with, the runtime routines
// and start-up code written as machine code, and the ELF writer's entry.
//
// Every code position, data offset, address and constant is a 64-bit value,
// so that the 32-bit and the 64-bit hosts write the same bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/bytebuf.h"
#include "base/hash.h"
#include "codegen/build_record.h"
#include "codegen/enum_variants.h"
#include "codegen/gen_tables.h"
#include "codegen/stmt_walk.h"

struct Decl;
struct DeclList;
struct ExprNode;
struct ImageProgram;
struct TargetHooks;
struct TypeRef;

// ---- registers and condition codes -----------------------------------------------

// Register numbers 0..31. In the add/subtract-immediate, add/subtract-extended
// and load/store base fields 31 is SP; everywhere else it is XZR/WZR.
enum A64Reg : int32_t {
    A64_X0 = 0, A64_X1 = 1, A64_X2 = 2, A64_X3 = 3, A64_X4 = 4, A64_X5 = 5, A64_X6 = 6, A64_X7 = 7,
    A64_X8 = 8, A64_X9 = 9, A64_X10 = 10, A64_X11 = 11, A64_X16 = 16, A64_X17 = 17, A64_X19 = 19,
    A64_X20 = 20, A64_X21 = 21, A64_X22 = 22, A64_X28 = 28, A64_X29 = 29, A64_X30 = 30, A64_SP = 31,
    A64_XZR = 31,
};

// The A64 condition numbers; cond ^ 1 is the opposite condition.
enum A64Cond : int32_t {
    A64_EQ = 0, A64_NE = 1, A64_HS = 2, A64_LO = 3, A64_MI = 4, A64_PL = 5, A64_VS = 6, A64_VC = 7,
    A64_HI = 8, A64_LS = 9, A64_GE = 10, A64_LT = 11, A64_GT = 12, A64_LE = 13,
};

// The 8-byte tag a generated caller XORs with its RuntimeBlock address into
// x17 (and passes the block itself in x16) when it calls through a function
// value, so that a callback entry can tell generated callers from foreign ones.
constexpr uint64_t A64_CALLBACK_GUARD_TAG = 0x5A3C96E1C0A7F00DULL;

// The data offset that stands for the end of the data section.
constexpr uint64_t A64_DATA_END = 0x3FFFFFFF;

// ---- the context of one build ------------------------------------------------------

// How an ADRP+ADD pair's address is found once the load addresses are known.
enum A64FixupForm : int32_t {
    A64_FIX_DATA = 0,       // data address + target (A64_DATA_END: the data's end)
    A64_FIX_CODE = 1,       // code address + target
    A64_FIX_CALLBACK = 2,   // code address + the callback entry of function target
    A64_FIX_IMPORT = 3,     // the GOT slot of import target
    A64_FIX_PROGRAM = 4,    // code address + program_entry (Android)
};

// One ADRP+ADD pair that loads an address: the ADRP at position, the ADD right
// after it.
struct A64DataFixup {
    uint64_t position;
    uint64_t target;
    int32_t form;
};

// Grows to (count + 5) * 2 entries.
struct A64DataFixupList {
    A64DataFixup* items;
    uint64_t count;
    uint64_t capacity;
};

// One global, parameter or local of the tree tier.
struct A64LocalSlot {
    const char* name;       // borrowed from the tree, or a fixed hidden text such as " frame"
    TypeRef* type;          // borrowed; may be null
    uint8_t is_global;      // offset is a data offset, else an x29 offset
    int32_t offset;
    int32_t words;          // 8-byte words
    ExprNode* constant;     // the literal an inlined parameter stands for, or null
};

// Grows to (count + 5) * 2 entries.
struct A64LocalSlotList {
    A64LocalSlot* items;
    uint64_t count;
    uint64_t capacity;
};

// The value stack's depth limit.
constexpr int32_t A64_VSTACK_MAX = 512;

// Bit 30 of a call fixup's function index: the call goes to the function's
// fast entry.
constexpr int64_t A64_CALL_FAST_ENTRY = 0x40000000;

// One per build, allocated zeroed by the program builder, everything it owns
// freed by a64_gen_free.
struct A64Gen : BuildRecord {
    uint8_t android;
    uint8_t uses_libc;          // threads and blocks through the C library's pthreads
    A64DataFixupList addr_fixups;
    FixupList call_fixups;      // BL words to own functions (target: index, A64_CALL_FAST_ENTRY for the fast entry)
    const char* libc_name;      // "libc.so" (Android) or "libc.so.6": sigaction and the pthreads
    struct A64OptFacts* opt_facts;  // the optimised tier's facts in a --release build (a64_opt.cpp), or none

    uint64_t* func_fast_entry;      // per own function: its fast entry

    uint8_t is_internal;            // the function's name begins with "__"

    // ---- tree-tier state (src/arm64/a64_tree.h) ----
    A64LocalSlotList slots;         // the globals first, then the current function's variables
    NameIndex slot_newest;          // name -> its newest slot
    int64_t* slot_shadowed;         // per slot: the older slot of the same name, -1 none
    uint64_t slot_indexed;          // how many slots the index covers
    uint64_t slot_index_capacity;
    U64Vec scopes;                  // saved slot counts
    uint64_t global_slots;          // how many of slots are globals
    uint64_t first_slot;            // the first slot the code being compiled sees besides the globals
    int32_t frame_words;
    uint64_t frame_size_pos;        // the prologue's MOVZ/MOVK of the frame size
    TypeRef* result_type;
    int32_t frame_slot;             // x29 offset of the " frame" local, 0 none
    int32_t cur_line;
    // The value stack: x23..x27 for the first five one-word entries inside
    // functions, two-word frame slots otherwise.
    int32_t vdepth;
    int32_t vslot[A64_VSTACK_MAX];
    uint8_t vreg[A64_VSTACK_MAX];
    uint8_t vregs_on;
    int32_t vregs_used;
    uint64_t save_slot_pos;         // the prologue's three save slots
    U64Vec restore_slots;           // each epilogue's three restore slots
    int32_t fdepth;                 // the first free register of the float tree stack (v16 + fdepth)
    // Inlining.
    uint8_t inline_ok;              // set while a function body is compiled
    int32_t inline_depth;
    uint8_t* inline_state;          // per own function (plus one): InlineState
    // Statements.
    StmtWalkState walk;
    EnumVariants enum_variants;
    // ---- end of the tree-tier state ----

    // Data offsets of the fixed data.
    uint64_t rt_table;
    uint64_t block;
    uint64_t block_size;
    uint64_t chain_data;            // block + 16
    uint64_t tls_key;
    uint64_t started;
    uint64_t program_entry;         // Android: code offset of the program thread's start routine
    uint64_t on_create;             // Android: code offset of ANativeActivity_onCreate


};

// ---- the context's services (a64_gen.cpp) ----------------------------------------

// Frees everything the context owns (not the context, not the borrowed texts)
// and leaves it zeroed.
void a64_gen_free(A64Gen* gen);
// Records the first error of the build (later calls do nothing): error_text
// becomes "%d:%d: %s" for a line above 0, else the message alone; the build
// report gets cur_file, the place and the message. Sets failed.
void a64_error(A64Gen* gen, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The import index of (library, symbol), both compared exactly: the old one,
// or a new one appended. The texts are borrowed.
int32_t a64_import(A64Gen* gen, const char* library, const char* symbol);
// The index of the first own function of that name, or -1.
int32_t a64_function_index(A64Gen* gen, const char* name);
// The same, and -1 when the function is not reached.
int32_t a64_reached_function(A64Gen* gen, const char* name);
// Whether the library can be linked on Android: a name ending ".dll" or ".DLL" and
// a versioned ".so." name are refused with an error at the call's place.
bool a64_check_android_lib(A64Gen* gen, const ExprNode* call, const char* library);
// ADRP Xr / ADD Xr that load the address of a data offset (A64_DATA_END: the
// data's end), through an A64DataFixup of form A64_FIX_DATA.
void a64_emit_data_address(A64Gen* gen, int32_t reg, uint64_t data_offset);
// Records an A64DataFixup at the current code position; the caller emits the
// ADRP and ADD (for A64_FIX_IMPORT also the load) right after.
void a64_add_data_fixup(A64Gen* gen, int32_t form, uint64_t target);
// A line entry at the current code position; nothing for a line of 0 or less,
// an internal function, or a file whose name begins with '<'. A null file is
// the main source (or "program.cv").
void a64_add_line_entry(A64Gen* gen, const char* file, int32_t line);
// Patches every BL to an own function and every ADRP+ADD pair once the code,
// the data and the global offset table have their addresses.
void a64_apply_fixups(A64Gen* gen, uint64_t code_address, uint64_t data_address, uint64_t got_address);

// ---- instruction encoders (a64_encode.cpp) ---------------------------------------
//
// Each appends its words to gen->code at once. x17 is overwritten by any call
// whose offset or constant does not fit a direct form; the block copy takes
// its destination in x16 and overwrites x3..x6; the zeroing overwrites x5 and
// x6; a multiplication by a factor that is not a power of two overwrites x9.

// One instruction word.
void a64_emit(A64Gen* gen, uint32_t word);
// rd = value in one to four MOVZ/MOVN/MOVK words.
void a64_emit_mov_imm(A64Gen* gen, int32_t rd, uint64_t value);
// rd = rn + value; SP allowed for rd and rn.
void a64_emit_add_imm(A64Gen* gen, int32_t rd, int32_t rn, int64_t value);
// Integer load or store of rt at [rn + offset]; size is log2 of the byte
// count; a sign-extending load of a narrower size fills the 64-bit register.
void a64_emit_load_store(A64Gen* gen, bool is_load, int32_t size, bool sign_extend, int32_t rt, int32_t rn,
                         int64_t offset);
// FP register load or store (size 2: S, 3: D) at [rn + offset].
void a64_emit_fp_load_store(A64Gen* gen, bool is_load, int32_t size, int32_t rt, int32_t rn, int64_t offset);
// LDR St (bits 32) or Dt (bits 64) from [rn + offset].
void a64_emit_fp_load(A64Gen* gen, int32_t bits, int32_t rt, int32_t rn, int64_t offset);
// The flags of rn - value.
void a64_emit_cmp_imm(A64Gen* gen, int32_t rn, int64_t value);
// rd = rd * factor (factor at least 1).
void a64_emit_mul_imm(A64Gen* gen, int32_t rd, int32_t factor);
// rd = rn << shift (0..63).
void a64_emit_lsl_imm(A64Gen* gen, int32_t rd, int32_t rn, int32_t shift);
// rd = rm (ORR Xd, XZR, Xm).
void a64_emit_mov(A64Gen* gen, int32_t rd, int32_t rm);
// rd = rn extended from its low bits (bits < 64) by its signedness; for 64
// bits a move when the registers differ.
void a64_emit_extend(A64Gen* gen, int32_t rd, int32_t rn, int32_t bits, bool is_signed);
// x0 re-extended for an integer narrower than 64 bits; nothing otherwise.
void a64_emit_normalize_x0(A64Gen* gen, bool is_int, bool is_signed, int32_t bits);
// Block moves of 32 bytes a pass through the q-registers v and v + 1: from
// [from] to [to] (zeroes when from < 0, v zeroed first), both registers
// advanced past it; counter counts the passes (at least one) down. Forwards,
// each pass loaded whole before it is stored. Up to A64_BLOCK_STRAIGHT_PASSES
// passes are written out one after another, without the counter.
constexpr uint64_t A64_BLOCK_STRAIGHT_PASSES = 4;
void a64_emit_block_loop(A64Gen* gen, int32_t from, int32_t to, int32_t counter, int32_t v, uint64_t passes);
// The last count bytes (below 32) after the loop: 16 through qv (zero from
// the loop when from < 0), then 8, 4, 2 and 1 through x data.
void a64_emit_block_tail(A64Gen* gen, int32_t from, int32_t to, int32_t data, int32_t v, int64_t count);
// Zeroes count bytes at [x2].
void a64_emit_zero_fill(A64Gen* gen, int64_t count);
// Copies count bytes from [source] to [x16].
void a64_emit_copy(A64Gen* gen, int32_t source, int64_t count);
// CBNZ Xt to a known position.
void a64_emit_cbnz(A64Gen* gen, int32_t rt, uint64_t target);
// B.(inverted condition) +8, then B with offset 0; the B's position.
uint64_t a64_emit_branch_if(A64Gen* gen, int32_t condition);
// imm26 of the B or BL at position, imm19 of the B.cond/CBZ/CBNZ at position.
void a64_patch_b26(A64Gen* gen, uint64_t position, uint64_t target);
void a64_patch_b19(A64Gen* gen, uint64_t position, uint64_t target);
// imm26 of every B of the list to the current position; the list is emptied.
void a64_patch_list_here(A64Gen* gen, U64Vec* list);
// MOV SP, X29; LDP X29, X30, [SP], #16; RET.
void a64_emit_return(A64Gen* gen);
// STP/LDP of x19..x28 at [SP, #0..79].
// STP/LDP (signed offset) Xt1, Xt2, [Xn, #offset], offset a multiple of 8 in -512 .. 504.
uint32_t a64_pair_word(bool load, int32_t t1, int32_t t2, int32_t rn, int32_t offset);
void a64_emit_save_callee_saved(A64Gen* gen);
void a64_emit_restore_callee_saved(A64Gen* gen);
// SUB SP, SP, #32; STP X19, X20, [X29, #-32]; STP X21, X22, [X29, #-16].
void a64_emit_save_x19_x22(A64Gen* gen);
// LDP X19, X20, [X29, #-32]; LDP X21, X22, [X29, #-16].
void a64_emit_restore_x19_x22(A64Gen* gen);
// x16 = x28; x17 = the callback guard tag XOR x28.
void a64_emit_callback_guard(A64Gen* gen);
// STP X29, X30, [SP, #-16]!; MOV X29, SP: the frame of a runtime routine.
void a64_emit_frame(A64Gen* gen);

// Calls. BL to own function index (A64_CALL_FAST_ENTRY ORed in for its fast
// entry) through a call fixup.
void a64_emit_call_function(A64Gen* gen, int64_t index);
// BL to a runtime routine already emitted; position 0 records "internal error:
// a runtime routine was called before it was emitted".
void a64_emit_call_runtime(A64Gen* gen, uint64_t routine);
// ADRP/ADD/LDR X16 of the import's GOT slot, BLR X16.
void a64_emit_call_import(A64Gen* gen, int32_t import_index);

// ---- the runtime routines and start-up code (a64_runtime*.cpp, a64_startup.cpp) ---

// The BRK #0 at code offset 0 and every runtime routine, each offset recorded
// in the context; the runtime's texts appended to the data. Called once per
// build, after reachability and before the globals.
void a64_emit_runtime(A64Gen* gen);
// One integer writer: x0 in decimal to fd 1 with a newline, or to the fd in
// x9 without one.
void a64_emit_int_to_text(A64Gen* gen, bool is_signed, bool with_newline);
// The start-up stores of the runtime pointer table (and the release flag).
void a64_emit_runtime_table(A64Gen* gen);
// pthread_setspecific(key, x28).
void a64_emit_tls_set(A64Gen* gen);
// pthread_key_create(&key, 0).
void a64_emit_tls_key_create(A64Gen* gen);
// The Linux start-up code; its code offset (the program's entry). The
// top-level code follows it.
uint64_t a64_emit_startup_linux(A64Gen* gen);
// The Android entry points: sets on_create and program_entry; the program
// thread's start routine falls into the top-level code that follows.
void a64_emit_startup_android(A64Gen* gen);

// ---- the ELF writer (a64_image.cpp) -----------------------------------------------

// Writes the Linux executable (static or dynamic) or the Android shared
// library; entry is the start-up code's offset (ignored for Android). False
// when the file cannot be created.
bool write_elf_a64(A64Gen* gen, const char* path, uint64_t entry, const char* library_name);

// ---- the program builder's hooks (a64_build.cpp) ------------------------------------

// The back end's steps for the program builder: the fixed data, reachability
// (which also tells whether the program uses the C library), the runtime,
// every reachable function and the top-level code (offered to the optimised
// tier first in a --release build), the start-up code or the Android entry
// points, the callback entries and the ELF writer.
extern const TargetHooks a64_target_hooks;
