// The x86-64 emitter of the optimising tier: the state of one function's
// emission and the pieces its instruction table is built from (operands and
// moves, integer and float operations, memory, calls, division by constants).
//
// Values live in the allocator's registers (rbx, r12 to r15, rsi, rdi, r8 to
// r10; xmm2 to xmm15) or in 8-byte frame slots at rbp + their slot offset.
// rax, rcx, rdx, r11, xmm0 and xmm1 are the emitter's own scratch registers.
#pragma once
#include <cstdint>

#include "opt/ir.h"
#include "opt/lower_facts.h"
#include "opt/select_plan.h"
#include "x64/x64.h"

// What the optimising tier asks of x86-64 (x64_opt_target.cpp): the
// allocator's registers above; a constant is an immediate when it fits 32
// signed bits; no rewrites.
extern const OptTarget x64_opt_target;
extern const TargetRegSet x64_reg_set;

struct X64IrEmitter {
    X64Gen* gen;
    IrFunc* func;
    RegAssignment* alloc;
    uint64_t* block_offset;   // one per block
    uint8_t* placed;          // one per block: its code is already written (a jump back to it knows its distance)
    FixupList jump_fixups;    // target: the block whose offset the rel32 field gets
    int32_t next_block;       // the block emitted right after the current one, -1 none
    int64_t float_masks[4];   // data offsets of the sign and abs masks (f64 sign, f64 abs, f32 sign, f32 abs), -1 none
    int64_t two63[2];         // data offsets of 2^63 as an f64 and as an f32, -1 none
    bool frameless;           // no rbp frame: the callee-saved registers are pushed
    int32_t pushed;           // callee-saved registers pushed below the saved rbp
    int32_t frame_bytes;      // what the prologue took from rsp below them
    int32_t folded;           // a load's value the current instruction reads from memory, -1 none
    const IrInst* folded_load;
    const IrInst* copy_source; // the lea of the next short copy's source, read by the copy as an address
    const IrInst* tested_and; // an and with a constant (or a remainder by a power of two) the current
                              // compare with 0 tests instead, or null
    const IrInst* flags_hold; // the compare the flags hold at the current instruction (its block's
                              // only way in ends with it), or null
    int32_t current_block;
    SelectPlan selects;       // the branches over one move made cmovs
};

// ---- the function and its blocks (x64_ir_emit.cpp) -------------------------------

// Appends the function's code at the end of gen->code (null decl: the
// top-level code); errors go to x64_error.
void x64_emit_ir_function(X64Gen* gen, IrFunc* ir, RegAssignment* assignment, Decl* function);
// What the lowering reads of the build (x64_build_opt.cpp): the generator's
// answers, with its caches; valid while the generator is.
void x64_lower_facts(X64Gen* gen, LowerFacts* facts);

void x64_emit_ir_inst(X64IrEmitter* e, IrInst* inst);
void x64_emit_jmp_block(X64IrEmitter* e, int32_t block);
void x64_emit_jcc_block(X64IrEmitter* e, int32_t cc, int32_t block);
// Sets the flags for an integer set or br; the x86 condition code to test.
int32_t x64_emit_int_compare(X64IrEmitter* e, const IrInst* inst);
// The constant a compare of inst's result with 0 may test its operand with
// instead (an and's, or a remainder by a power of two's low bits).
bool x64_tested_mask(const IrInst* inst, int64_t* mask);
// Sets the flags for a float set or br: 7 (above) or 3 (above or equal) for
// the ordered conditions, -1 for equal and not equal (the caller adds the
// parity test).
int32_t x64_float_compare(X64IrEmitter* e, const IrInst* inst);

// ---- operands and moves (x64_ir_operands.cpp) -------------------------------------

// A value with neither a register nor a slot (nothing reads it) has no home:
// writes to it are dropped.
bool x64_value_has_home(const RegAssignment* alloc, int32_t value);
bool x64_value_in_reg(const RegAssignment* alloc, int32_t value);
// The register of a value, -1 when it lives in its slot.
int32_t x64_value_reg(const RegAssignment* alloc, int32_t value);
X64Operand x64_value_operand(const RegAssignment* alloc, int32_t value);
// The memory operand of an address; a base in a slot is loaded into rcx, an
// index in a slot into rdx.
X64Operand x64_addr_operand(X64IrEmitter* e, IrAddr addr);
// Which scratch registers x64_addr_operand loads for addr: rcx for a base in
// a slot, rdx for an index in one.
void x64_address_scratch(const RegAssignment* alloc, IrAddr addr, bool* rcx, bool* rdx);
// Where an instruction reads an integer value: the memory of the load folded
// into it (e->folded), else the value's home. The register is -1 for both a
// slot and a folded load.
X64Operand x64_read_operand(X64IrEmitter* e, int32_t value);
int32_t x64_read_reg(X64IrEmitter* e, int32_t value);
void x64_load_value(X64Gen* gen, const RegAssignment* alloc, int32_t reg, int32_t value);
void x64_store_value(X64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t reg);
void x64_load_float(X64Gen* gen, const RegAssignment* alloc, int32_t xmm, int32_t value);
void x64_store_float(X64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t xmm);
// Moves each sources[i] into destinations[i] (at most six pairs) as if all at
// once; cycles go through rax.
void x64_parallel_move(X64IrEmitter* e, const int32_t* destinations, const int32_t* sources, int32_t count);
// Copies count bytes from [rcx] to [base] (rax clobbered; rcx too above 256).
void x64_emit_copy_block(X64IrEmitter* e, int32_t base, int64_t count);
// add rsp, bytes (or sub rsp, bytes): nothing for 0, an 8-bit immediate up
// to 127.
void x64_emit_rsp_adjust(X64Gen* gen, bool add, int32_t bytes);
void x64_emit_ir_epilogue(X64IrEmitter* e);
// Appends bytes to the data section at a multiple of align; their offset.
int64_t x64_ir_data_constant(X64Gen* gen, const void* bytes, uint64_t count, uint64_t align);

// ---- instruction groups (x64_ir_int.cpp, x64_ir_float.cpp, x64_ir_memory.cpp) ----

void x64_emit_ir_int_op(X64IrEmitter* e, const IrInst* inst);
// A product by 3, 5 or 9 of a value in a register and the add or subtract
// of a constant right after it, into a register: one lea. False, having
// emitted nothing, when the pair does not have that shape.
bool x64_emit_mul_add(X64IrEmitter* e, const IrInst* mul, const IrInst* add);
void x64_emit_ir_divide(X64IrEmitter* e, const IrInst* inst);
// q = a / b, t = q * b, r = a - t (t read only there): one divide leaves q
// and r. False, with nothing emitted, for any other three instructions.
bool x64_emit_divide_pair(X64IrEmitter* e, const IrInst* div, const IrInst* mul, const IrInst* sub,
                          const uint8_t* defs, const uint8_t* uses);
void x64_emit_ir_ext(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_float_op(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_convert(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_fimm(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_load(X64IrEmitter* e, const IrInst* inst);
// v = load [m]; v = op v, k; store v -> [m] with v read nowhere else (an add,
// subtract, and, or or xor of a 32-bit constant, 4 or 8 bytes): one op on
// the memory itself. False, with nothing emitted, for other instructions.
bool x64_emit_memory_update(X64IrEmitter* e, const IrInst* load, const IrInst* op, const IrInst* store,
                            const uint8_t* defs, const uint8_t* uses);
void x64_emit_ir_store(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_copy(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_zero(X64IrEmitter* e, const IrInst* inst);

// ---- calls (x64_ir_calls.cpp) ------------------------------------------------------

void x64_emit_ir_call(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_call_runtime(X64IrEmitter* e, const IrInst* inst);
void x64_emit_c_call(X64IrEmitter* e, const IrInst* inst);

// ---- the runtime's primitives (x64_ir_primitives.cpp) --------------------------------

// callrt of an operating-system routine (RT_OS_WRITE and after).
void x64_emit_ir_os_call(X64IrEmitter* e, const IrInst* inst);
void x64_emit_ir_prim(X64IrEmitter* e, const IrInst* inst);

// ---- division by constants (x64_ir_divide.cpp) ---------------------------------------

// dividend / divisor, or dividend % divisor, as 64-bit values, left in out,
// which it returns. The dividend is read where it is (any register but rax,
// rcx and rdx, or memory) and may share out's register; out is not rcx nor
// rdx. rax, rcx and rdx are clobbered. A signed divisor must be above 0; an
// unsigned one not 0. dividend32: the dividend is known to be below 2^32
// (unsigned only).
int32_t x64_emit_div_const_to(X64Gen* gen, uint64_t divisor, bool remainder, bool is_signed, bool dividend32,
                              X64Operand dividend, int32_t out);
// dividend % d given the quotient of dividend by d (neither in rcx), left in
// out (not rcx), which it returns; rcx is clobbered.
int32_t x64_emit_remainder_from_quotient(X64Gen* gen, uint64_t d, X64Operand quotient, X64Operand dividend,
                                         int32_t out);
// The same of rax, left in rax (r11 is clobbered too).
int32_t x64_emit_div_const(X64Gen* gen, uint64_t divisor, bool remainder, bool is_signed);
