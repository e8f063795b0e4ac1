// The x86-64 back end: the code-generator context of one program build, its
// patch and line records, the variable and import tables, and the instruction
// encoders that every x86-64 code generator writes machine code with.
//
// Every code position, data offset, address and constant here is a 64-bit (or
// exactly sized) value, so that the 32-bit and the 64-bit hosts write the same
// bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/bytebuf.h"
#include "base/hash.h"
#include "codegen/build_record.h"
#include "codegen/enum_variants.h"
#include "codegen/gen_tables.h"
#include "codegen/lookups.h"
#include "codegen/var_usage.h"
#include "codegen/runtime_common.h"
#include "codegen/stmt_walk.h"
#include "codegen/type_facts.h"
#include "link/static_link_state.h"
#include "opt/opt_tier.h"

struct Decl;
struct ImageProgram;
struct TargetBuild;
struct TargetHooks;
struct DeclList;
struct ExprNode;
struct Stmt;
struct TypeRef;

// ---- register numbers and condition codes -----------------------------------

// The x86 encoding numbers; xmm registers are numbered 0 to 15 the same way.
enum X64Reg : int32_t {
    X64_RAX = 0, X64_RCX = 1, X64_RDX = 2, X64_RBX = 3, X64_RSP = 4, X64_RBP = 5, X64_RSI = 6, X64_RDI = 7,
    X64_R8 = 8, X64_R9 = 9, X64_R10 = 10, X64_R11 = 11, X64_R12 = 12, X64_R13 = 13, X64_R14 = 14, X64_R15 = 15,
};

// Condition codes of jcc (0F 80+cc), setcc (0F 90+cc) and short jcc (70+cc).
// The negation of cc is cc ^ 1.
enum X64Cond : int32_t {
    X64_CC_O = 0, X64_CC_NO = 1, X64_CC_B = 2, X64_CC_AE = 3, X64_CC_E = 4, X64_CC_NE = 5, X64_CC_BE = 6,
    X64_CC_A = 7, X64_CC_S = 8, X64_CC_NS = 9, X64_CC_P = 10, X64_CC_NP = 11, X64_CC_L = 12, X64_CC_GE = 13,
    X64_CC_LE = 14, X64_CC_G = 15,
};

// ---- patch records, line entries, variables and imports ----------------------

// In call_fixups this bit of the target asks for the function's fast entry.
constexpr int64_t X64_FAST_ENTRY_BIT = 0x40000000;
// Data-fixup targets with a meaning of their own: the end of the data section,
// and (freestanding only) image_end + (target - X64_IMAGE_END_BASE).
constexpr int64_t X64_DATA_END = 0x3FFFFFFF;
constexpr int64_t X64_IMAGE_END_BASE = 0x40000000;

// One variable: a global, a parameter, a local or a hidden loop variable.
struct LocalVar {
    const char* name;       // borrowed from the tree, or a fixed text such as " frame" or " idx"
    int32_t slots;          // 8-byte slots
    uint8_t is_global;      // lives in the data section
    int32_t offset;         // rbp offset of the first word, or the data offset of a global
    int32_t offset2;        // the same for the second word (offset + 8)
    TypeRef* type;          // borrowed; none for " frame"
    int32_t reg;            // 12 to 15 for a register variable, else 0
    ExprNode* known_value;  // bound by inlining, or none
};

// The frame names of the call-chain records, each placed in the data section
// once per program. Grows to (count + 5) * 2.
struct X64FrameNames {
    char** names;        // own copies
    uint64_t* offsets;   // data offset of the NUL-terminated text
    uint64_t count;
    uint64_t capacity;
    NameIndex index;     // name -> position in names
};

// ---- lookup tables of the tree tier (x64_locals.cpp, x64_expr.cpp) -----------

// The variables of locals by name: newest maps a name to its newest entry,
// shadowed chains each entry to the one before it with the same name (-1
// none), and superseded marks the entries a newer one of the same name
// shadows. count is how many entries of locals the index covers. The keys are
// the entries' own (borrowed) names.
//
// recent remembers the last answers by the address of the name asked about:
// an entry whose own name is that very address, and that nothing supersedes,
// is still the newest of its name.
constexpr uint32_t X64_RECENT_LOCAL_BITS = 6;
constexpr uint64_t X64_RECENT_LOCALS = (uint64_t)1 << X64_RECENT_LOCAL_BITS;
struct X64RecentLocal {
    const char* name;
    uint64_t position;
};
struct X64LocalIndex {
    NameIndex newest;
    int64_t* shadowed;
    uint8_t* superseded;
    uint64_t capacity;
    uint64_t count;
    X64RecentLocal recent[X64_RECENT_LOCALS];
};


// ---- the context of one build ------------------------------------------------

// Zeroed at the start of every build; x64_gen_free releases what it owns.
// The function table's callback entries are the entry wrappers.
struct X64Gen : BuildRecord {
    uint32_t target;   // 0 Linux, 1 Windows, 2 freestanding
    FixupList data_fixups;
    FixupList call_fixups;
    FixupList import_fixups;

    // Register variables of the current function (r12 to r15).
    const char* reg_var_names[4];
    int32_t reg_var_count;
    uint8_t reg_var_used[4];
    int32_t reg_var_save[4];

    // Static libraries: the linker's record, and the program's references to
    // their symbols (static_fixups: the target is the static symbol index).
    StaticLink slink;
    FixupList static_fixups;
    uint64_t import_slots_address;        // set by the executable writer
    uint64_t got_address;                 // the global offset table of a dynamic executable
    uint8_t has_static_libs;
    uint64_t exit_jump_pos;     // rel32 of the exit routine's jmp, 0 none
    int64_t* fast_offsets;      // per own function: its fast entry
    // alloc, dealloc and realloc_mem forward to the runtime source's heap:
    // the indices of __rt.heap_alloc, heap_free and heap_realloc.
    uint8_t heap_forwarded;
    int32_t heap_functions[3];
    FixupList fnaddr_fixups;
    OptSwitches opt_switches;   // the optimised tier's, read before the functions

    // The function being compiled: its variables (globals first), the stack of
    // scope starts, the frame and the source place.
    LocalVar* locals;
    uint64_t local_count;
    uint64_t local_capacity;
    U64Vec scope_bases;
    int32_t frame_slots;
    uint64_t frame_size_pos;    // the prologue's imm32 of the frame size
    TypeRef* result_type;

    // The open loops, labels and gotos of the statement walk.
    StmtWalkState walk;

    uint64_t block_offset;      // data offset of the main RuntimeBlock
    uint64_t block_size;
    uint64_t tls_slot_offset;   // data word holding the Windows TLS slot offset
    uint8_t internal_fn;
    uint64_t chain_offset;      // block_offset + 16
    int32_t frame_rec_slot;     // rbp offset of the " frame" slot, 0 none
    uint64_t global_count;
    uint64_t scope_base;
    int32_t inline_depth;
    int32_t scratch_depth;      // r9 to r11 holding pending left operands
    int32_t float_depth;        // xmm2 to xmm7 in use
    uint8_t in_body;
    int32_t cur_line;
    X64FrameNames frame_names;
    uint8_t* inline_state;      // per own function: 0 undecided, 1 refused, 2 accepted
    Decl** inline_decl;         // per own function
    uint64_t header_offset;     // data offset of the runtime header (0)
    uint64_t boot_offset;       // the 16-byte boot area
    uint64_t image_end;         // freestanding: the address just past the rounded image
    X64LocalIndex local_index;      // x64_find_local's index over locals
    EnumVariants enum_variants;
    TypeFactCache type_facts;       // the answers of x64_types.cpp for shared types
    // Each global's name -> the position of its last LocalVar among the
    // globals (the one a top-level initial value is stored into).
    NameIndex global_names;

};

// Frees everything the context owns and leaves it zeroed.
void x64_gen_free(X64Gen* gen);

// Records the first error of a build (later ones are dropped): the error text
// becomes "link error: %s" for a line of 0 or less, else "%d:%d: %s", and the
// build report gets the current file, the place and the message.
void x64_error(X64Gen* gen, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Appends a line-table entry.
void x64_line_add(X64Gen* gen, uint64_t offset, const char* file, int32_t line);
// The import index of (library, symbol): found, or appended. Exact comparison.
int32_t x64_import(X64Gen* gen, const char* library, const char* symbol);
// The index of the own function of that name (the first one), or -1.
int32_t x64_function_index(X64Gen* gen, const char* name);

// The back end's steps for the program builder (x64_build.cpp): the fixed
// data, the runtime, every reachable function (the optimised tier first when
// the build allows it), the start-up and top-level code, the entry wrappers
// and the static libraries, and the target's writer.
extern const TargetHooks x64_target_hooks;
// The program builder with these hooks for the build (x86-64 Linux, Windows or
// freestanding by its os_kind): 0 on success; 1 or 3 after a compile error
// (message in msg and in the build report); 2 when the file cannot be written.
int x64_build_program(DeclList* program, const char* path, const TargetBuild* build, char* msg, size_t msg_size);

// Patches every pending field once the code is loaded at code_base and the data
// at data_base (x64_fixups.cpp), in this order: static_fixups, the linker's
// got_slots and static_relocs (import slots at import_slots_address, which the
// writer sets first; the relocations stop at the first range error, which goes
// to x64_error), then call_fixups (fast entries for X64_FAST_ENTRY_BIT) and
// data_fixups (X64_DATA_END is the end of gen->data; X64_IMAGE_END_BASE and
// above are taken from image_end). import_fixups and the linker's stub_fixups
// are the writer's own. A field outside its buffer, or an index that names
// nothing, is skipped.
void x64_apply_fixups(X64Gen* gen, uint64_t code_base, uint64_t data_base);
// After the program's code: links the static libraries the program uses
// symbols of (link/static_lib.h, on gen->slink), then aims exit_jump_pos, the
// jump the exit routine leaves when static libraries are linked.
void x64_link_static_libraries(X64Gen* gen);
// The build as the executable writers take it (image/image.h), with the entry
// at entry_offset. Its resolve step patches the import fields (RIP-relative to
// their slots, when the layout has slots), sets got_address and
// import_slots_address (a dynamically linked ELF) and image_end
// (freestanding), then calls x64_apply_fixups.
void x64_image_program(X64Gen* gen, uint64_t entry_offset, ImageProgram* out);

// ---- encoders of fixed forms (x64_encode.cpp) ----------------------------------
//
// Each appends to gen->code. A rel32 or RIP-relative field is the last field of
// its instruction, so a field at position P reaching T holds T - (P + 4).

// jcc rel32 with a zero field (0F 80+cc); the field's position.
uint64_t x64_emit_jcc_placeholder(X64Gen* gen, int32_t cc);
// jmp rel32 with a zero field (E9); the field's position.
uint64_t x64_emit_jmp_placeholder(X64Gen* gen);
// jmp rel32 to a known position.
void x64_emit_jmp_to(X64Gen* gen, uint64_t target);
// Points the rel32 field at position at the current end of the code.
void x64_patch_rel32(X64Gen* gen, uint64_t position);
// The same for every field of the list, which is then freed and emptied.
void x64_patch_jumps(X64Gen* gen, U64Vec* list);
// call rel32 to a runtime routine already emitted; offset 0 (not emitted) emits
// nothing and records an internal error.
void x64_emit_call_runtime(X64Gen* gen, uint64_t offset);
// call rel32 (E8) with a call fixup to own function index (| X64_FAST_ENTRY_BIT
// for its fast entry).
void x64_emit_call_function(X64Gen* gen, int64_t index);
// call [rip+disp32] (FF 15) with an import fixup.
void x64_emit_call_import(X64Gen* gen, int64_t index);
// The disp32 of a RIP-relative operand whose opcode and ModRM the caller has
// emitted: a data fixup for the current position and four zero bytes.
void x64_emit_data_address(X64Gen* gen, int64_t data_offset);
// rax = the value of the given width at [rcx], sign- or zero-extended.
void x64_emit_load_signed(X64Gen* gen, int32_t bits);
void x64_emit_load_unsigned(X64Gen* gen, int32_t bits);
// [rcx] = the low bits of rax.
void x64_emit_store(X64Gen* gen, int32_t bits);
void x64_emit_mov_rcx_rax(X64Gen* gen);
// movq/movd between rax and xmm n (0 to 7); width 64 or 32.
void x64_emit_xmm_to_rax(X64Gen* gen, int32_t width, int32_t xmm);
void x64_emit_rax_to_xmm(X64Gen* gen, int32_t width, int32_t xmm);
void x64_emit_rcx_to_xmm1(X64Gen* gen);
// Extends the low width bits of rax to 64; width 64 emits nothing.
void x64_emit_extend(X64Gen* gen, bool is_signed, int32_t width);
// Copies count bytes from [rax] to [rdi] (rsi and rcx are clobbered).
void x64_emit_copy_bytes(X64Gen* gen, uint32_t count);

// ---- block moves of a known size in optimised code (x64_blockmove.cpp) ---------
//
// From X64_BLOCK_VECTOR_MIN bytes a copy or zeroing moves 16 bytes at a time
// through xmm0; beyond X64_BLOCK_STRAIGHT_MAX in a loop of 64 bytes a pass.
constexpr int64_t X64_BLOCK_VECTOR_MIN = 64;
constexpr int64_t X64_BLOCK_STRAIGHT_MAX = 256;
constexpr int64_t X64_BLOCK_VECTOR_MAX = (int64_t)1 << 30;
// Whether a block of count bytes takes the 16-byte moves: never in a
// freestanding image, whose code may run before SSE is enabled or interrupt
// code that holds xmm registers.
bool x64_block_vector(const X64Gen* gen, int64_t count);
// count bytes from [src] to [dst], the same bytes as a forward byte copy even
// when the blocks overlap (rep movsb when dst is 1 to 15 bytes past src).
// Clobbers scratch, rcx and xmm0 (rsi and rdi only when they are src and dst);
// scratch is none of dst, src and rsp.
void x64_emit_block_copy(X64Gen* gen, int32_t dst, int32_t src, int32_t scratch, int64_t count);
// The bytes from at up to count in 8-, 4-, 2- and 1-byte moves through scratch.
void x64_emit_copy_rest(X64Gen* gen, int32_t dst, int32_t src, int32_t scratch, int64_t at, int64_t count);
// count zero bytes at [dst]; clobbers scratch and xmm0.
void x64_emit_block_zero(X64Gen* gen, int32_t dst, int32_t scratch, int64_t count);
// Zero bytes from at up to count at [dst] in 8-, 4-, 2- and 1-byte stores.
void x64_emit_zero_rest(X64Gen* gen, int32_t dst, int64_t at, int64_t count);
void x64_emit_mov_rcx_imm64(X64Gen* gen, uint64_t value);
// rax = value in the shortest of mov eax, imm32 / mov rax, simm32 / movabs.
void x64_emit_mov_rax_imm(X64Gen* gen, int64_t value);
// rax &= value (through rcx when the mask does not fit a sign-extended imm32).
void x64_emit_and_imm(X64Gen* gen, uint64_t value);
// rcx *= factor (factor >= 1).
void x64_emit_scale_rcx(X64Gen* gen, uint64_t factor);

// ---- the general operand encoder and register moves (x64_modrm.cpp) ----------

// An operand: a register, or memory at [base + index * scale + disp], or a data
// address (RIP-relative, data_off + disp).
struct X64Operand {
    uint8_t is_mem;
    int32_t reg;
    int32_t base;
    int32_t index;     // -1 none (rsp cannot be an index)
    int32_t scale;     // 1, 2, 4 or 8
    int32_t disp;
    uint8_t rip;
    int64_t data_off;
};

// The same between two memory operands, their displacements moved on by at;
// with sse, 16 bytes at a time through xmm0 first.
void x64_emit_copy_pieces(X64Gen* gen, X64Operand dst, X64Operand src, int32_t scratch, int64_t at, int64_t count,
                          bool sse);
inline X64Operand x64_reg_operand(int32_t reg) { return X64Operand{0, reg, 0, -1, 1, 0, 0, 0}; }
inline X64Operand x64_mem_operand(int32_t base, int32_t index, int32_t scale, int32_t disp) {
    return X64Operand{1, 0, base, index, scale, disp, 0, 0};
}
inline X64Operand x64_rip_operand(int64_t data_off, int32_t disp) {
    return X64Operand{1, 0, 0, -1, 1, disp, 1, data_off};
}

// One instruction up to its ModRM, SIB and displacement: the prefix byte (0x66,
// 0xF2, 0xF3, 0xF0; 0 none), REX when needed or forced (force_rex makes spl,
// bpl, sil and dil addressable as bytes), the opcode (opcode_len bytes, most
// significant first: 0x0FB6 is 0F B6), then reg in the ModRM reg field and the
// operand. The caller appends the immediate, whose size in bytes it passes so
// that a RIP-relative displacement accounts for it.
void x64_emit_rm(X64Gen* gen, uint8_t prefix, bool rex_w, bool force_rex, uint32_t opcode, int32_t opcode_len,
                 int32_t reg, X64Operand operand, int32_t imm_size);
// reg = value: xor r32, r32 for 0; mov r32, imm32 up to 0xFFFFFFFF; mov r64,
// simm32 for -2^31 to -1; movabs otherwise.
void x64_emit_mov_imm(X64Gen* gen, int32_t reg, int64_t value);
// mov dst, src (64-bit).
void x64_emit_mov_rr(X64Gen* gen, int32_t dst, int32_t src);
// push and pop of a 64-bit register (0 to 15).
void x64_emit_push(X64Gen* gen, int32_t reg);
void x64_emit_pop(X64Gen* gen, int32_t reg);

// ==== runtime routines, start-up code and entry wrappers ======================
// (x64_runtime*.cpp, x64_startup.cpp, x64_wrapper.cpp)

// The RuntimeBlock: one per thread, 64-bit little-endian words at these
// offsets. Call-chain record d (16 bytes: frame-name address, current line) is
// at X64_BLOCK_RECORDS + 16 * min(d, X64_BLOCK_LAST_RECORD).
constexpr int32_t X64_BLOCK_SELF = 0;            // the block's own address (gs:[0] on Linux)
constexpr int32_t X64_BLOCK_STACK_LIMIT = 8;     // lowest address rsp may reach
constexpr int32_t X64_BLOCK_DEPTH = 16;          // live call-chain records
constexpr int32_t X64_BLOCK_TOP_LINE = 24;       // top-level line; 0 in main, -1 thread_start, -2 outside
constexpr int32_t X64_BLOCK_RELEASE = 32;        // 1: the build keeps no call chain
constexpr int32_t X64_BLOCK_RECORDS = 24;
constexpr int32_t X64_BLOCK_LAST_RECORD = 257;
constexpr int32_t X64_FRAME_RECORD_SIZE = 16;
constexpr int32_t X64_FRAME_RECORD_NAME = 0;     // address of the NUL-terminated frame name
constexpr int32_t X64_FRAME_RECORD_LINE = 8;     // the line the frame is executing
// 1 once other threads may run beside this one: the heap then takes its lock.
// Set in the blocks the thread routines make, in the caller's block by
// thread start, and in the main block from the start when the program calls
// code from outside (an extern), which may call in on threads of its own.
constexpr int32_t X64_BLOCK_THREADS = 4160;
constexpr int32_t X64_BLOCK_STACK_LOW = 4168;    // lowest address of the thread's stack
constexpr int32_t X64_BLOCK_STACK_HIGH = 4176;   // highest, or -1 when unknown
constexpr int32_t X64_BLOCK_THREAD_ID = 4184;    // Linux: the kernel-cleared id word; Windows: the handle
constexpr int32_t X64_BLOCK_THREAD_FN = 4192;
constexpr int32_t X64_BLOCK_THREAD_ARG = 4200;
constexpr int32_t X64_BLOCK_THREAD_RESULT = 4208;
constexpr int32_t X64_BLOCK_STRUCT_RESULT = 4224;   // the struct-result area runs to the block's end

// The block's size for a program whose largest aggregate function result has
// that many bytes (0 for none): 4224 plus the result rounded up to 16.
uint64_t x64_block_size(uint64_t largest_result);

// The data section's fixed start: the target kind, the seven primitive
// addresses (RT_OS_WRITE, RT_OS_READ, RT_OS_OPEN, RT_OS_CLOSE, RT_TABLE_MEM_GET,
// RT_TABLE_MEM_PUT, RT_OS_STD), the argument pointer, then the main block.
constexpr int64_t X64_DATA_TARGET_KIND = 0;
constexpr int64_t X64_DATA_PRIMITIVES = 8;
constexpr int64_t X64_DATA_ARGS = 64;
constexpr int64_t X64_DATA_MAIN_BLOCK = 120;

// The KERNEL32.dll functions every Windows program imports first, by import
// index.
enum X64Kernel32Import : int32_t {
    X64_IMPORT_GET_STD_HANDLE = 0, X64_IMPORT_WRITE_FILE = 1, X64_IMPORT_EXIT_PROCESS = 2,
    X64_IMPORT_VIRTUAL_ALLOC = 3, X64_IMPORT_VIRTUAL_FREE = 4, X64_IMPORT_ADD_VECTORED_HANDLER = 5,
    X64_IMPORT_READ_FILE = 6, X64_IMPORT_CREATE_FILE = 7, X64_IMPORT_CLOSE_HANDLE = 8,
    X64_IMPORT_GET_COMMAND_LINE = 9, X64_IMPORT_TLS_ALLOC = 10, X64_IMPORT_CREATE_THREAD = 11,
    X64_IMPORT_WAIT_FOR_OBJECT = 12, X64_KERNEL32_IMPORT_COUNT = 13,
};

// Emits the INT3 at code offset 0 and every runtime routine of gen->target,
// recording their code offsets in gen. Reads target, fn_names, fn_total,
// reached (when set), block_offset, block_size, tls_slot_offset, exit_import
// and has_static_libs. Call it on a fresh code buffer, before any function.
void x64_emit_runtime(X64Gen* gen);
// The thread routines (Linux and Windows; x64_emit_runtime calls it).
void x64_emit_thread_routines(X64Gen* gen);
// RT_TABLE_MEM_GET and RT_TABLE_MEM_PUT: the primitives __os_mem_get and
// __os_mem_put with their argument in rdi, forwarding to RT_ALLOC and
// RT_DEALLOC. Emitted once after x64_emit_runtime.
void x64_emit_os_mem_routines(X64Gen* gen);
// reg (0 to 7) = the current thread's RuntimeBlock.
void x64_emit_load_runtime_block(X64Gen* gen, int32_t reg);

// The start-up code of gen->target: prepares the main block, the runtime
// header, the stack limit and the crash handler. Emit it after the last
// function and the two primitives above; returns its offset, the program's
// entry point. Appends its records to the data section on Linux.
uint64_t x64_emit_startup(X64Gen* gen);
// Once every call is compiled: a program that calls outside code (imports of
// its own, static libraries) shares its heap from the start.
void x64_mark_outside_threads(X64Gen* gen);
// The entry wrapper of own function index, through which outside code calls
// it in the platform's convention; its offset goes to wrapper_offsets[index]
// when that table exists.
void x64_emit_entry_wrapper(X64Gen* gen, int32_t index, const Decl* function);

// ==== tree tier: expressions, operators and conversions ========================
// (x64_types.cpp, x64_locals.cpp, x64_checks.cpp, x64_expr_facts.cpp, x64_cond.cpp,
// x64_expr.cpp, x64_address.cpp, x64_operators.cpp, x64_float.cpp,
// x64_convert.cpp, x64_usage.cpp)
//
// An expression leaves its value in rax: integers extended to 64 bits by their
// type's signedness (enums as i32), bool as 0 or 1, pointers and function
// values, floats as their bit pattern (f32 in the low half). str and slices
// leave the pointer in rax and the length in rdx; an array or struct leaves
// its address in rax. rcx holds right operands and addresses, r9 to r11 left
// operands kept over a call-free right operand, xmm2 to xmm7 the float
// register path. Every compiling operation does nothing once gen->failed is
// set; errors go to x64_error at the expression's place.
//
// Chains of any length (a + b + ..., a.b.c, a[0][0], pieces and casts of
// those, && and || in conditions) are compiled with a work stack of their own:
// the machine stack grows only with the nesting of brackets and unary
// operators, which the parser bounds.


IntInfo x64_int_info(X64Gen* gen, const TypeRef* type);
// An array type, or a named struct or union.
bool x64_is_aggregate(X64Gen* gen, const TypeRef* type);
// The layout size in bytes with 64-bit pointers and the target's Windows flag
// (0: no known size).
int32_t x64_layout_size(X64Gen* gen, const TypeRef* type);
// Whether the tree tier can hold values of the type.
bool x64_type_supported(X64Gen* gen, const TypeRef* type);
// Reports the type as one this back end does not support yet.
void x64_unsupported_type(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);

// ---- variables ----------------------------------------------------------------

// Appends a variable to locals (growing to (count + 5) * 2) and to the name
// index; the entry's name must stay valid while it is in the table.
LocalVar* x64_local_add(X64Gen* gen, const LocalVar* var);
// Cuts locals back to count entries. Every cut goes through here: the index
// follows entries appended to locals directly, but cannot see a cut that is
// made behind its back.
void x64_locals_cut(X64Gen* gen, uint64_t count);
// The variable of that name: the newest from the end of locals down to
// scope_base, then (when scope_base is not 0) the newest global; null for
// none. Constant time through the index.
LocalVar* x64_find_local(X64Gen* gen, const char* name);

// rax (and rdx) = the variable; an aggregate's address.
void x64_emit_load_var(X64Gen* gen, const LocalVar* var);
// Loads a one-slot variable of 1 to 7 bytes (not in a register) into register
// reg (0 to 7) with the extension its type asks for; false (nothing emitted)
// when that does not apply.
bool x64_emit_load_narrow_var(X64Gen* gen, const LocalVar* var, int32_t reg);
// Loads a simple right operand into rcx without touching rax; false (nothing
// emitted) when it cannot.
bool x64_load_simple_rcx(X64Gen* gen, const ExprNode* expr);

// ---- loads, stores and run-time checks ---------------------------------------

// rax (rdx) = the value of the type at the address in rcx (an aggregate: the
// address itself).
void x64_emit_load_value(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
// The same for a type that is neither an aggregate nor two words.
void x64_emit_load_typed(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
// Stores rax (rdx; an aggregate: the bytes at rax) to the address in rcx.
void x64_emit_store_typed(X64Gen* gen, const TypeRef* type);

// A check site: the program goes on when condition cc holds, else prints
// "runtime error: MESSAGE (at PLACE)" through RT_FAIL and ends, where
// MESSAGE is the count pieces joined. Nothing in unchecked builds.
void x64_emit_check(X64Gen* gen, int32_t cc, int32_t line, int32_t column, const char* const* pieces,
                    uint32_t count);
inline void x64_emit_check_text(X64Gen* gen, int32_t cc, int32_t line, int32_t column, const char* message) {
    x64_emit_check(gen, cc, line, column, &message, 1);
}
// The check that rax fits the width (8, 16 or 32 bits), with the message the
// pieces make; in unchecked builds a plain extension.
void x64_emit_checked_narrow(X64Gen* gen, bool is_signed, int32_t width, int32_t line, int32_t column,
                             const char* const* pieces, uint32_t count);
// A location text " (at ...)\n" placed in the data section.
struct X64DataText {
    int64_t offset;
    uint32_t length;
};
X64DataText x64_emit_location_text(X64Gen* gen, int32_t line, int32_t column);

// ---- questions about expressions ------------------------------------------------

// A literal, or a name of a one-slot variable that is not an aggregate.
bool x64_is_simple_operand(X64Gen* gen, const ExprNode* expr);
// The expression calls nothing, so r9 to r11 and xmm2 to xmm7 survive it
// (false at depth 66).
bool x64_expr_is_leaf(X64Gen* gen, const ExprNode* expr, int32_t depth);
// The float register path may compute the expression entirely in registers.
bool expr_is_pure_math(const ExprNode* expr);
// An integer constant: literals, names bound to a known value, and + - * & |
// ^ of such operands that stay within the left operand's type. Reports
// nothing.
bool x64_const_int(X64Gen* gen, const ExprNode* expr, int64_t* value);

// ---- compiling expressions ---------------------------------------------------------

// Code that leaves the expression's value as above.
void x64_gen_expr(X64Gen* gen, const ExprNode* expr);
// Code that leaves left in rax and right in rcx.
void x64_gen_operands(X64Gen* gen, const ExprNode* left, const ExprNode* right);
// Code that leaves the expression's address in rcx.
void x64_gen_address(X64Gen* gen, const ExprNode* expr);
// Code that leaves the address of the element object[index] in rcx, after its
// bounds check.
void x64_gen_index_address(X64Gen* gen, const ExprNode* expr);
// Jumps taken exactly when the condition's truth equals sense (0 or 1); the
// position of each jump's rel32 field is pushed on list.
void x64_gen_cond_jump(X64Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list);
// A binary operation's value.
void x64_gen_binary(X64Gen* gen, const ExprNode* expr);
// A float expression's value in xmm(depth + 2).
void x64_gen_float(X64Gen* gen, const ExprNode* expr, int32_t depth);


// Frees the tree tier's lookup tables (x64_gen_free calls it).
void x64_expr_tables_free(X64Gen* gen);

// ==== tree tier: calls (x64_call.cpp, x64_builtins.cpp, x64_inline.cpp) ========
//
// A call leaves its value as every expression of the tree tier does: one word
// in rax, two in rax and rdx, an aggregate as its address in rax. Own
// functions take their arguments pushed in source order (the caller removes
// them); externs and function values take the platform's convention.

// Compiles a call expression: a built-in, a runtime primitive, an extern, a
// call through a function value, or a call of an own function (expanded in
// place when it is small enough). Chains of calls through function values,
// f()()(), are compiled in a loop, so their length does not matter.
void x64_gen_call(X64Gen* gen, const ExprNode* call);
// A call in the platform's convention (System V, or Win64 for target 1).
// function_value is the callee expression of a call through a function value
// (import_index -1), or null for an import (import_index >= 0) or a static
// library's symbol s (import_index -1000 - s). params[i] is the type of
// argument i (null: integer class); result is the call's result type.
void x64_gen_c_call(X64Gen* gen, const ExprNode* function_value, int64_t import_index, ExprNode* const* args,
                    uint64_t count, TypeRef* const* params, const TypeRef* result);
// A call of an extern function declaration.
void x64_gen_extern_call(X64Gen* gen, const ExprNode* call, Decl* decl);
// The built-in calls that become machine code at the call site. False, with
// nothing emitted, when the name is none of them.
bool x64_gen_builtin_call(X64Gen* gen, const ExprNode* call, const char* name);
// The callee's body expanded in place of the call; the value in rax.
void x64_gen_inline_call(X64Gen* gen, const ExprNode* call, Decl* callee);
// The declaration of own function index when it may be expanded in place,
// else null. The answer is kept per function (inline_state, inline_decl).
Decl* x64_inline_candidate(X64Gen* gen, int32_t index);
// The declaration of own function index (x64_function_index gives the first
// of a name); null when none.
Decl* x64_function_decl(X64Gen* gen, int32_t index);
// The layout size of a type with 64-bit pointers, the Windows flag set for
// target kind 1.
int32_t x64_size_of(uint32_t target, DeclList* decls, const TypeRef* type);

// ==== tree tier: statements and functions (x64_stmt.cpp, x64_function.cpp,
// x64_scope.cpp) =============================================================

// Compiles one function with a body: frame, stack check, register variables,
// call-chain record, line entries, body and epilogue.
void x64_gen_function(X64Gen* gen, Decl* function);
// Compiles one statement (and the blocks inside it).
void x64_gen_stmt(X64Gen* gen, Stmt* stmt);
// The line bookkeeping that precedes every statement but labels and blocks: a
// line-table entry and, unless the build is a release build, the store of the
// current line into the call-chain record (or the block's top-level line);
// then cur_line. The program builder calls it for the top-level variable
// initialisers that it compiles itself.
void x64_gen_stmt_line(X64Gen* gen, const Stmt* stmt);
// push rbp; mov rbp, rsp; sub rsp, (frame size, patched by
// x64_finish_function); with a frame name also the stack check.
void x64_emit_prologue(X64Gen* gen, const char* frame_name);
// Pops the call-chain record (unless release or internal), restores the
// register variables and returns.
void x64_emit_epilogue(X64Gen* gen);
// Points the function's gotos at their labels and patches the frame size.
void x64_finish_function(X64Gen* gen);
// Pushes the call-chain record of the function at its entry.
void x64_push_frame_record(X64Gen* gen, const char* frame_name);
// Stores the current line for run-time error reports.
void x64_emit_line_store(X64Gen* gen, int32_t line);

// Scopes of the variable table: a push remembers its length, a pop cuts the
// table back to it.
void x64_push_scope(X64Gen* gen);
void x64_pop_scope(X64Gen* gen);

// Appends a local of the type, taking one of the current function's register
// variables when its name was chosen for one.
LocalVar* x64_declare_local(X64Gen* gen, const char* name, TypeRef* type);
// Gives a declared local its frame slots.
void x64_place_local(X64Gen* gen, LocalVar* var);
// 8-byte slots of a value of the type: 2 for str and slices, an aggregate's
// size rounded up (1 for size 0), else 1.
int32_t x64_type_slots(X64Gen* gen, const TypeRef* type);
// Stores rax (and rdx) into the variable; an aggregate is copied from the
// address in rax.
void x64_store_var(X64Gen* gen, const LocalVar* var);
// rdi = the variable's address.
void x64_emit_var_address(X64Gen* gen, const LocalVar* var);
