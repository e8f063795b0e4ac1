// The intermediate representation of the optimising tier and the tier as its
// drivers (the x86-64 program builder, the ARM64 one) see it: the records they
// hand over, the operations they call in the order they call them, and the
// tier's process-wide tables and counters.
//
// One function (or the program's top-level code) is a control-flow graph of
// basic blocks; each block is a list of three-address instructions over
// numbered values, virtual registers that the register allocator later maps
// to machine registers or frame slots.
#pragma once
#include <cstdint>

#include "base/hash.h"
#include "codegen/runtime_routines.h"
#include "opt/opt_target.h"

struct Decl;
struct DeclList;
struct ExprNode;
struct Stmt;
struct LowerFacts;
struct TypeRef;

// ---- opcodes, conditions, runtime routines -------------------------------------

enum IrOp : uint8_t {
    IR_NOP = 0,
    IR_MOV = 1,
    IR_IMM = 2,
    IR_FIMM = 3,
    IR_ADD = 4,
    IR_SUB = 5,
    IR_MUL = 6,
    IR_AND = 7,
    IR_OR = 8,
    IR_XOR = 9,
    IR_SHL = 10,
    IR_SHR = 11,
    IR_SAR = 12,
    IR_ROR = 13,
    IR_SDIV = 14,
    IR_UDIV = 15,
    IR_SMOD = 16,
    IR_UMOD = 17,
    IR_NEG = 18,
    IR_NOT = 19,
    IR_EXT = 20,
    IR_SET = 21,
    IR_FADD = 22,
    IR_FSUB = 23,
    IR_FMUL = 24,
    IR_FDIV = 25,
    IR_FSQRT = 26,
    IR_FNEG = 27,
    IR_FABS = 28,
    IR_I2F = 29,
    IR_F2I = 30,
    IR_F2F = 31,
    IR_FBITS = 32,
    IR_BITSF = 33,
    IR_LOAD = 34,
    IR_STORE = 35,
    IR_LEA = 36,
    IR_COPY = 37,
    IR_ZERO = 38,
    IR_CALL = 39,
    IR_CALLRT = 40,
    IR_CCALL = 41,
    IR_FNADDR = 42,
    IR_JMP = 43,
    IR_BR = 44,
    IR_RET = 45,
    IR_PRIM = 46,
    IR_OP_COUNT = 47,
};

// Opcodes a pass may delete when nothing reads their result: mov to load, lea
// and fnaddr.
constexpr uint64_t IR_PURE_MASK = 0x417fffffffeull;
inline bool ir_op_is_pure(uint8_t op) { return op < 64 && ((IR_PURE_MASK >> op) & 1); }
inline bool ir_op_is_terminator(uint8_t op) { return op == IR_JMP || op == IR_BR || op == IR_RET; }
// Opcodes after which nothing known of memory holds: calls, block copies and
// zeroing, and the primitives, which also stay where they are.
inline bool ir_op_clobbers_memory(uint8_t op) {
    return op == IR_COPY || op == IR_ZERO || op == IR_CALL || op == IR_CALLRT || op == IR_CCALL || op == IR_PRIM;
}

// Conditions, numbered as the x86 condition codes on every target.
enum IrCond : uint8_t {
    IR_COND_B = 2,    // unsigned <
    IR_COND_AE = 3,   // unsigned >=
    IR_COND_E = 4,    // ==
    IR_COND_NE = 5,   // !=, and "not zero"
    IR_COND_BE = 6,   // unsigned <=
    IR_COND_A = 7,    // unsigned >
    IR_COND_L = 12,   // signed <, float <
    IR_COND_GE = 13,  // signed >=, float >=
    IR_COND_LE = 14,  // signed <=, float <=
    IR_COND_G = 15,   // signed >, float >
};

// Instruction flags.
enum : uint8_t {
    IRF_IMM = 0x01,         // the right operand is imm, not b
    IRF_SIGNED = 0x02,      // ext, load, i2f, f2i
    IRF_FLOAT = 0x04,       // float operands or returned value (set, br, store, ret)
    IRF_PAIR = 0x08,        // two-word result (dst2) or return value (b)
    IRF_AGGREGATE = 0x10,   // ret of an aggregate: imm bytes at the address in a
    IRF_SEXT32 = 0x20,      // the integer result is sign-extended from 32 bits
    IRF_NO_OVERFLOW = 0x40, // cannot overflow as a signed operation
    IRF_PARAM = 0x80,       // parameter load: imm is the parameter word index
};

// A division or remainder by a constant (sdiv .. umod with IRF_IMM) may read
// a second value in b; its cond says what that value holds (0: b is unused).
enum : uint8_t {
    IR_DIVB_MULTIPLIER = 1,  // the magic multiplier of the target's sequence for imm
    IR_DIVB_QUOTIENT = 2,    // smod, umod: the quotient of a by imm, so that a - b * imm is left
};

inline bool ir_op_divides(uint8_t op) { return op >= IR_SDIV && op <= IR_UMOD; }

// callrt names a RuntimeRoutine (codegen/runtime_routines.h) in its imm.

// The primitives prim names in its imm: reads and writes of memory the IR
// does not see through, and facts of the running thread. The operands are in
// args; size is the bytes accessed, IRF_SIGNED extends a narrower result by
// its sign (else by zeros). Every pass keeps a prim, in its place among the
// memory accesses, and forgets what it knew of memory after it.
enum IrPrim : int32_t {
    PRIM_PEEK = 1,          // dst = the bytes at args[0]
    PRIM_POKE = 2,          // the bytes at args[0] = args[1]
    PRIM_ATOMIC_LOAD = 3,   // dst = the cell at args[0]
    PRIM_ATOMIC_SWAP = 4,   // the cell at args[0] = args[1]; dst (or none) = the old value
    PRIM_ATOMIC_ADD = 5,    // the cell at args[0] += args[1]; dst = the old value
    PRIM_ATOMIC_CAS = 6,    // the cell at args[0] = args[2] if it holds args[1]; dst = 1 if it did
    PRIM_FENCE = 7,
    PRIM_RELAX = 8,         // a pause in a spinning loop
    PRIM_CHAIN_DATA = 9,    // dst = the address of the thread's chain words
    PRIM_DATA_START = 10,   // dst = the address of the data section's start
    PRIM_DATA_END = 11,     // dst = the address of its end
    PRIM_OS_ARGS = 12,      // dst = what the start-up code kept of the arguments
    PRIM_SYSCALL = 13,      // dst = Linux system call number args[0] made with args[1..] (ARM64)
    PRIM_PROGRAM_ENTRY = 14, // dst = the address the program's own code starts at (ARM64)
};

// ---- records ------------------------------------------------------------------------

enum : uint8_t {
    IR_ADDR_VALUE = 1,   // base + index * scale + disp
    IR_ADDR_FRAME = 2,   // frame pointer + disp + index * scale
    IR_ADDR_DATA = 3,    // data section start + data_off + disp (never indexed)
};

struct IrAddr {
    uint8_t kind;
    int32_t base;
    int32_t index;
    int32_t scale;
    int64_t disp;
    int64_t data_off;
};

struct IrInst {
    uint8_t op;
    uint8_t width;
    uint8_t cond;
    uint8_t flags;
    uint8_t size;          // udiv/umod by a constant: 32 when the dividend is below 2^32
    int32_t dst;
    int32_t dst2;
    int32_t a;
    int32_t b;
    int64_t imm;
    IrAddr addr;
    uint32_t* args;        // owned
    int32_t argc;
    uint32_t* arg_sizes;   // owned; call only
    TypeRef* c_result;     // borrowed
    Decl* c_callee;        // borrowed
    int32_t callee;
    int32_t target;
    int32_t target_false;
};

// Whether the instruction reads b: when it has no immediate, or as its cond says.
inline bool ir_inst_reads_b(const IrInst* inst) {
    return inst->b >= 0 && (!(inst->flags & IRF_IMM) || (ir_op_divides(inst->op) && inst->cond != 0));
}

// The instructions no value lives across in a caller-saved register: the
// calls, and the system call, whose arguments take the argument registers
// and whose result the kernel writes over the first.
inline bool ir_inst_is_call_site(const IrInst* inst) {
    return inst->op == IR_CALL || inst->op == IR_CALLRT || inst->op == IR_CCALL ||
           (inst->op == IR_PRIM && inst->imm == PRIM_SYSCALL);
}

struct IrBlock {
    IrInst* insts;
    int32_t inst_count;
    int32_t inst_capacity;
    int32_t loop_depth;
    int32_t loop_index;
    uint32_t flags;        // bit 0: reachable (set by ir_order_blocks)
};

struct IrValueDesc {
    uint8_t cls;           // 0 integer, 1 float
    uint8_t fwidth;        // 32 or 64 for a float, 0 for an integer
    uint8_t is_var;        // written more than once
    uint8_t narrow_signed; // a signed integer of 32 bits or fewer, kept sign-extended
    uint8_t induction;     // set by strength reduction
};

enum : uint8_t { IR_INT = 0, IR_FLOAT = 1 };

enum : uint8_t {
    IR_VAR_VALUE = 0,   // one value
    IR_VAR_PAIR = 1,    // two values (str, slices)
    IR_VAR_FRAME = 2,   // a frame slot at frame_off
    IR_VAR_DATA = 3,    // a global at data_off
};

struct IrVar {
    const char* name;      // borrowed from the syntax tree
    uint8_t kind;
    int32_t first_value;
    int32_t second_value;
    int32_t frame_off;
    int64_t data_off;
    TypeRef* type;         // borrowed
};

struct IrLoop {
    int32_t preheader;
    int32_t parent;
    int32_t body;          // -1 unless a while loop
    int32_t latch;         // -1 unless a while loop
};

struct InlineFrame {
    int32_t return_block;
    int32_t result1;
    int32_t result2;
    int32_t var_base;
    Decl* callee;
    int32_t tail_entry;    // a copy of the function itself: where its self tail calls jump, else -1
    int32_t accumulator;   // -1: none
};

struct IrJumpTargets {
    int32_t break_block;
    int32_t continue_block;
};

// A growable list of borrowed names, with an index for membership tests.
struct IrNameList {
    const char** items;
    uint64_t count;
    uint64_t capacity;
    NameIndex index;
};

struct IrFunc {
    const LowerFacts* facts;     // borrowed: the program facts the lowering reads
    Decl* decl;                  // null for the top-level code
    IrBlock* blocks;
    int32_t block_count;
    int32_t block_capacity;
    IrValueDesc* values;
    int32_t value_count;
    int32_t value_capacity;
    int32_t cur_block;           // -1 while the code being lowered is unreachable
    IrVar* vars;
    uint64_t var_count;
    uint64_t var_capacity;
    uint64_t* scopes;            // saved var_count per open scope
    uint64_t scope_top;
    uint64_t scope_capacity;
    IrJumpTargets* jump_targets;
    int32_t jump_count;
    int32_t jump_capacity;
    InlineFrame* inline_frames;
    int32_t inline_count;        // at most 4
    int32_t inline_capacity;
    uint32_t frame_size;         // bytes of frame slots handed out so far
    IrNameList addr_taken;
    uint8_t failed;              // set by the first refusal
    char reason[200];            // the first refusal's text
    uint32_t loop_depth;
    IrLoop* loops;
    int32_t loop_count;
    int32_t loop_capacity;
    int32_t cur_loop;            // -1 outside loops
    TypeRef* result_type;        // null for the top level
    int32_t inline_budget;       // 1500 for a function, 2000 for the top level
    uint8_t fast_eligible;       // the function may get a fast entry
    int32_t tail_entry;          // -1: no self tail calls
    int32_t accumulator;         // -1: none
    int32_t param_count;
    NameIndex var_index;         // name -> newest var position + 1 (the lowering's own use)
};

// ---- builder operations --------------------------------------------------------------

// Resets f to an empty function (no blocks or values) for the given context.
void ir_func_init(IrFunc* f, const LowerFacts* facts, Decl* decl);
int32_t ir_new_value(IrFunc* f, uint8_t cls, uint8_t float_width);
int32_t ir_new_block(IrFunc* f);
// Appends an instruction to the block (a negative block: to a discard record
// nothing reads) and returns it for the caller to fill.
IrInst* ir_append(IrBlock* blocks, int32_t block, uint8_t op);
// A fresh instruction as ir_append makes it: no operands, address scale 1.
IrInst ir_inst_blank(uint8_t op);
// Inserts a copy of inst at position at of the block, moving the rest down.
void ir_insert_inst(IrBlock* block, int32_t at, const IrInst* inst);
int32_t ir_imm(IrFunc* f, int64_t value);
int32_t ir_binop(IrFunc* f, uint8_t op, uint8_t width, int32_t a, int32_t b);
int32_t ir_binop_imm(IrFunc* f, uint8_t op, uint8_t width, int32_t a, int64_t imm);
int32_t ir_widen64(IrFunc* f, int32_t value, bool is_signed);
int32_t ir_extend_low(IrFunc* f, int32_t value, int bits, bool is_signed);
void ir_mov(IrFunc* f, int32_t destination, int32_t source);
int32_t ir_lea(IrFunc* f, IrAddr addr);
int32_t ir_call_runtime(IrFunc* f, int32_t routine, int32_t first, int32_t second, bool want_result);
IrAddr ir_addr_add_index(IrFunc* f, IrAddr addr, int32_t index, int32_t scale);
// Helpers of the builder: an address record with no base or index.
IrAddr ir_addr_frame(int64_t disp);
IrAddr ir_addr_data(int64_t data_off);
IrAddr ir_addr_value(int32_t base, int64_t disp);

// ---- register allocation records -------------------------------------------------------

struct LiveRange {
    int32_t start;         // 2147483647 while nothing was seen
    int32_t end;           // -1: never read or written
    double spill_weight;
    uint8_t crosses_call;
    int32_t reg;           // -1: lives in its slot
    int32_t spill_slot;    // negative frame offset; 0 while it has a register
};

struct RegAssignment {
    LiveRange* ranges;             // one per value id; freed by the driver
    int32_t frame_size;            // a multiple of 16
    uint8_t callee_saved_used[64]; // integer register n at n, float register n at 32 + n
    int32_t save_slot[64];
};

// ---- process-wide state -----------------------------------------------------------------

// The per-function tables (lowering state: 0 not tried, 1 refused, 2 lowered;
// fast-entry flag), opt_table_count entries each, and the veto hook. Every
// program build frees and empties them before it compiles a function.
extern uint8_t* opt_lowering_state;
extern uint8_t* opt_fast_entry;
extern int32_t opt_table_count;

// When installed and bit 0 of its answer is set, the lowered callee gets no
// fast entry.
typedef int32_t (*FastEntryVeto)(IrFunc* callee);
extern FastEntryVeto opt_fast_entry_veto;

// Drops what the lowering keeps of the program it last saw (its index of the
// plain functions, whose names it borrows); every program build calls it
// before it compiles a function, as the last program's syntax tree may be gone.
void lower_forget_program();

// CORVC_OPT_MAX's text read as a decimal count, held to the 32-bit range so
// that the 32-bit and the 64-bit hosts read the same number.
int64_t opt_max_from_env(const char* text);

// Counters that live on from build to build: the CORVC_OPT_MAX counter, the
// functions emitted from IR and the functions refused.
extern int32_t opt_max_counter;
extern int32_t opt_emitted_count;
extern int32_t opt_refused_count;

// The reachable blocks in reverse postorder, block 0 first (ir_order_blocks).
extern int32_t* ir_block_order;
extern int32_t ir_block_order_count;

// ---- the operations, in the order the drivers call them -----------------------

// Lowers one function; false after a refusal, whose reason the IrFunc keeps.
// May append literals to the data section before refusing (the caller
// restores the data length).
bool lower_function(IrFunc* ir, const LowerFacts* facts, Decl* function);
// The same for the top-level statements and the globals' initial values.
bool lower_top_level(IrFunc* ir, const LowerFacts* facts, DeclList* decls);
// Grows both per-function tables to facts->fn_total + 1 entries, new ones zero.
void opt_grow_fast_tables(const LowerFacts* facts);
// False, with the reason in ir->reason, when the function is past the size
// the tier can afford (see passes.h): it is then left to the tree tier.
bool opt_function_affordable(IrFunc* ir);
// Runs the passes, with the target's immediates, rewrites and rules.
void opt_run_pipeline(IrFunc* ir, const OptTarget* target);
void ir_order_blocks(IrFunc* ir);
void regalloc_linear_scan(IrFunc* ir, const TargetRegSet* regs, RegAssignment* assignment);
// True when it changed the IR; the caller then allocates again.
bool regalloc_rematerialize(IrFunc* ir, LiveRange* ranges);
// Gives each spilled value (of the first range_count) that is read within a
// few instructions of a definition a fresh value for those reads, written by
// the definition and copied into the spilled one. True when it split any;
// *origin then lists, from the first fresh value on, the value each split
// (the caller frees it), and the caller allocates again.
bool regalloc_split_spilled_defs(IrFunc* ir, const LiveRange* ranges, int32_t range_count, int32_t** origin);
// After that allocation: takes back the splits where neither value got a
// register.
void regalloc_undo_spilled_splits(IrFunc* ir, const LiveRange* ranges, int32_t first_new, int32_t split_count,
                                  const int32_t* origin);
// Over ordered blocks: merges the two values of each copy that never hold
// different contents while both are live. True when it changed the IR.
bool regalloc_coalesce(IrFunc* ir);
// Orders the blocks and allocates the target's registers into a zeroed
// assignment, once more after a rematerialisation changed the IR. The caller
// frees assignment->ranges.
void regalloc_assign(IrFunc* ir, const OptTarget* target, RegAssignment* assignment);
// Prints the IR on standard error under "==== %s" with the title.
void ir_dump(IrFunc* ir, const char* title, const RegAssignment* assignment);
// Frees what the record owns and clears it.
void ir_func_free(IrFunc* ir);

// ---- analyses ----------------------------------------------------------------------------

// out[0..63] the values read, out[64] their number; out[65..66] the values
// written, out[67] their number.
void ir_inst_uses_defs(const IrInst* inst, int32_t out[68]);
// The reads as pointers to the fields holding them; returns their number.
int ir_inst_use_slots(IrInst* inst, int32_t* slots[64]);
// Whether inst reads value v (an operand or a part of its address); false
// for v below 0.
bool ir_inst_reads(IrInst* inst, int32_t v);
// Whether inst writes value v; false for v below 0.
inline bool ir_inst_writes(const IrInst* inst, int32_t v) { return v >= 0 && (inst->dst == v || inst->dst2 == v); }
// Whether two addresses are the same: the same kind, values and constants.
inline bool ir_same_address(const IrAddr& x, const IrAddr& y) {
    return x.kind == y.kind && x.base == y.base && x.index == y.index && x.scale == y.scale && x.disp == y.disp &&
           x.data_off == y.data_off;
}
// Use counts (and definition counts when defs is not null), one per value id.
void ir_count_uses(IrFunc* f, int32_t* uses, int32_t* defs);
// The values live on entry to each block, over the blocks of the block order
// (ir_order_blocks): values[start[b] .. start[b + 1]) in ascending order. A
// block's live-out values are those of its successors.
struct IrLiveIn {
    int64_t* start;   // block_count + 1 entries
    int32_t* values;
    int64_t total;
};
// False, with every list empty, when the lists would hold more than budget
// entries (the walk stops there, so the cost stays within the budget). With
// live null it only counts.
bool ir_live_in(const IrFunc* f, int64_t budget, IrLiveIn* live);
void ir_live_in_free(IrLiveIn* live);
// How many edges from the blocks of ir_block_order enter each block (a branch
// with both targets one block counts once); the caller frees the array.
int32_t* ir_count_predecessors(const IrFunc* f);
// The predecessors of every block, of all blocks reached or not: preds[start[b]
// .. start[b + 1]) lead to b (a branch with both targets b counts once).
struct IrPreds {
    int32_t* start;
    int32_t* preds;
};
IrPreds ir_predecessors(const IrFunc* f);
void ir_predecessors_free(IrPreds* p);
// The immediate dominator of each block (itself for the entry, -1 for blocks
// not reached); the caller frees the array.
int32_t* ir_dominators(IrFunc* f);
void ir_widen_loop_counters(IrFunc* f);
int64_t ir_counter_bound(IrFunc* f, int32_t value);

// ---- block order, register allocation and their helpers --------------------------------

// The successors of a block from its last instruction (jmp: its target; br:
// its false target, then its true target); returns how many (0 to 2).
int ir_block_successors(const IrBlock* block, int32_t out[2]);

// One value in the allocator's scan order: sorted by start, then by value id.
struct RegallocEntry {
    int32_t start;
    int32_t value;
};
// qsort comparator of RegallocEntry records.
int regalloc_compare_ranges(const void* a, const void* b);

// Dead code and copies: compaction (drops nops and moves of a value into
// itself) and deletion of pure instructions whose results nothing reads.
void ir_remove_nops(IrFunc* f);
void opt_remove_dead_pure(IrFunc* f, int32_t* uses);
