// The ARM64 back end of the optimising tier: the driver that offers each
// function and the top-level code to the tier, the emitter that turns an
// optimised, register-allocated IrFunc into A64 code, and its calls.
//
// Values live in the allocator's registers (x-registers for integer values,
// d-registers for float values) or in 8-byte frame slots at x29 + their slot
// offset. The emitter's own registers: x28 the thread's RuntimeBlock; x29/x30
// frame and link; x14 integer scratch (spilled destination, spilled first
// operand, the cycle breaker of parallel moves); x15 second scratch (spilled
// second operand, constants without an immediate form, division results,
// copy source); x16/x17 address scratch (x17 also division constants and the
// copy counter); d0/d1 float scratch (q0/q1 in block moves); x9/x10 the stack
// check.
#pragma once
#include <cstdint>

#include "arm64/a64.h"
#include "arm64/a64_legalise.h"
#include "codegen/enum_variants.h"
#include "codegen/type_facts.h"
#include "opt/ir.h"
#include "opt/lower_facts.h"
#include "opt/opt_tier.h"
#include "opt/select_plan.h"

// ---- the driver (a64_opt.cpp) ---------------------------------------------------------

// What the lowering reads of the build: the facts record, answered from the
// builder's context (its declarations, own functions, global slots and data)
// with caches of its own. Made once per build, after the globals' slots.
struct A64OptFacts {
    LowerFacts facts;
    A64Gen* gen;
    NameIndex globals;          // name -> its newest global slot
    TypeFactCache type_facts;
    EnumVariants enum_variants;
    OptSwitches switches;       // read when the facts are made
};

// One attempt: decl is the function, or null for the top-level code. True:
// the code was emitted at the current position. False: nothing was emitted
// and the data section is as it was.
bool a64_try_optimized_tier(A64Gen* gen, A64OptFacts* facts, Decl* decl);
// Every ccall of the blocks can be made by this back end.
bool a64_ir_ccalls_ok(A64Gen* gen, IrBlock* blocks, int32_t block_count);
// The fast-entry veto: 1 when the callee's C calls cannot be made.
int32_t a64_fast_entry_veto(IrFunc* ir);
// Freed with a64_opt_facts_free.
A64OptFacts* a64_opt_facts_make(A64Gen* gen);
void a64_opt_facts_free(A64OptFacts* facts);

// ---- one function's emission (a64_ir_emit.cpp) -------------------------------------

struct A64IrBranchFixup {
    uint64_t position;
    int32_t block;
    uint8_t conditional;
};

struct A64IrEmitter {
    A64Gen* gen;
    IrFunc* func;
    RegAssignment* alloc;
    uint64_t* block_pos;          // block_count + 1 entries
    A64IrBranchFixup* fixups;     // grows to (count + 5) * 2
    uint64_t fixup_count;
    uint64_t fixup_capacity;
    int32_t next_block;           // the block emitted after the current one, -1 none
    uint8_t far_branches;
    uint8_t frameless;            // a leaf with no frame: x29 and x30 stay as the caller left them
    uint8_t pushed_saves;         // the callee-saved registers are pushed below x29 in pairs, not kept in slots
    int32_t* block_first;         // per block: the allocator's position index of its first instruction
    int32_t* block_rank;          // per block: its place in the emission order, -1 not emitted
    int32_t rank;                 // the place of the block being emitted
    int32_t inline_depth;         // blocks copied at the jumps that lead to them (at most 2 deep)
    int32_t ret_value;            // computed straight in x0 for the ret that follows it, -1 none
    int32_t block;                // the block whose instructions are being emitted (a copy's own)
    SelectPlan selects;           // the branches over one move made csel
    int32_t* only_pred;           // per block: the one block that jumps to it (opt_only_predecessors)
    const IrInst* flags_hold;     // the compare whose flags the instruction being emitted finds set
};

// False only when a conditional branch does not reach its target (the driver
// then emits again with far_branches set).
bool a64_emit_ir_function(A64Gen* gen, IrFunc* ir, RegAssignment* alloc, Decl* decl, bool far_branches);
void a64_emit_ir_instr(A64IrEmitter* e, const IrInst* inst);

// ---- values and moves (a64_ir_emit.cpp) ----------------------------------------------

// The register of a value, -1 when it lives in its slot (or has no home).
int32_t a64_ir_value_reg(const RegAssignment* alloc, int32_t value);
bool a64_ir_value_is_float(const IrFunc* func, int32_t value);
// The value into x-register reg: LDR from its slot, or MOV when its register differs.
void a64_ir_load_value(A64Gen* gen, const RegAssignment* alloc, int32_t reg, int32_t value);
// When the value is spilled, STR reg into its slot.
void a64_ir_spill_store(A64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t reg);
// The same two for float values and d-registers (8-byte slots).
void a64_ir_load_float(A64Gen* gen, const RegAssignment* alloc, int32_t dreg, int32_t value);
void a64_ir_spill_store_float(A64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t dreg);
// The register an operand is read from: its own, or scratch after loading it there.
int32_t a64_ir_operand(A64IrEmitter* e, int32_t value, int32_t scratch);
int32_t a64_ir_float_operand(A64IrEmitter* e, int32_t value, int32_t scratch);
// The register a destination is computed in: its own, or scratch (x14 / d0).
int32_t a64_ir_dest(A64IrEmitter* e, int32_t value);
int32_t a64_ir_float_dest(A64IrEmitter* e, int32_t value);
// After the instruction: a spilled destination is stored from the scratch.
void a64_ir_finish_dest(A64IrEmitter* e, int32_t value, int32_t reg);
void a64_ir_finish_float_dest(A64IrEmitter* e, int32_t value, int32_t reg);
// n register moves performed as if at once; cycles go through x14.
void a64_emit_parallel_moves(A64Gen* gen, const int32_t* destinations, const int32_t* sources, int32_t n);
void a64_ir_branch(A64IrEmitter* e, int32_t block);
void a64_ir_cond_branch(A64IrEmitter* e, int32_t condition, int32_t block);
// Reloads the used callee-saved registers and returns.
void a64_ir_restore_and_return(A64IrEmitter* e);

// ---- integer operations and comparisons (a64_ir_int.cpp) ----------------------------

// The A64 condition of an IR condition (x86 numbering), integer or after FCMP.
int32_t a64_ir_int_cond(int32_t ir_cond);
int32_t a64_ir_float_cond(int32_t ir_cond);
// Emits the comparison of a set or br; the A64 condition to test.
int32_t a64_ir_compare(A64IrEmitter* e, const IrInst* inst);
// mov, imm, add .. xor, shifts, neg, not, ext, set.
void a64_emit_ir_int_op(A64IrEmitter* e, const IrInst* inst);

// ---- division (a64_ir_divide.cpp) ----------------------------------------------------

// sdiv, udiv, smod, umod: by register, or by a constant.
void a64_emit_ir_divide(A64IrEmitter* e, const IrInst* inst);

// ---- floats and conversions (a64_ir_float.cpp) ---------------------------------------

// fimm, fadd .. fabs, i2f, f2i, f2f, fbits, bitsf.
void a64_emit_ir_float_op(A64IrEmitter* e, const IrInst* inst);

// ---- memory (a64_ir_memory.cpp) ------------------------------------------------------

struct A64IrAddress {
    int32_t base;
    int32_t index;      // -1 none
    uint8_t scaled;
    int64_t offset;
};

// access_shift: log2 of the access size; -1 allows no index.
A64IrAddress a64_ir_address(A64IrEmitter* e, const IrAddr& addr, int32_t access_shift);
void a64_emit_mem_access(A64Gen* gen, bool is_load, int32_t size, bool is_signed, bool is_float, int32_t rt,
                         const A64IrAddress& address);
void a64_ir_lea(A64IrEmitter* e, int32_t rd, const IrAddr& addr);
// n bytes from [x15] to [x16] through x14; above 128 bytes 32 a pass through
// q0/q1, x17 counting the passes.
void a64_ir_copy_bytes(A64Gen* gen, int64_t n);
// load, store, lea, copy, zero.
void a64_emit_ir_memory(A64IrEmitter* e, const IrInst* inst);
// Two loads (or two stores) of neighbouring words at one base register with
// their values in registers: one LDP (STP). False, having emitted nothing,
// when the two cannot pair.
bool a64_emit_ir_pair(A64IrEmitter* e, const IrInst* first, const IrInst* second);
// A lea whose value dies at the short copy right after it that reads it as
// its source: the copy reads from the lea's address, displacement and all
// (use_position: the allocator's position index of the copy).
bool a64_emit_ir_copy_from_lea(A64IrEmitter* e, const IrInst* lea, const IrInst* copy, int32_t use_position);

// ---- calls (a64_ir_calls.cpp) ----------------------------------------------------------

void a64_emit_ir_call(A64IrEmitter* e, const IrInst* inst);
void a64_emit_ir_callrt(A64IrEmitter* e, const IrInst* inst);
void a64_emit_ir_ccall(A64IrEmitter* e, const IrInst* inst);

// ---- the runtime's primitives (a64_ir_primitives.cpp) ----------------------------------

// callrt of an operating-system routine (RT_OS_WRITE and after).
void a64_emit_ir_os_call(A64IrEmitter* e, const IrInst* inst);
void a64_emit_ir_prim(A64IrEmitter* e, const IrInst* inst);
