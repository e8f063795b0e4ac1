// The runtime's primitives: the operating-system calls, which become calls of
// the back end's routines, and the reads and writes of raw memory, the atomics
// and the facts of the running thread and program, which become prim
// instructions, as do the system calls and the program's entry on ARM64 (the
// x86 back ends leave those to the tree tier). What each one does on the
// machine is the back end's; the lowering only names it and hands over its
// operands.
#include <cstring>

#include "base/memory.h"
#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

namespace {

enum PrimitiveForm : uint8_t {
    FORM_NONE = 0,
    FORM_ROUTINE,    // a call of a runtime routine (imm: RuntimeRoutine)
    FORM_PRIM,       // a prim instruction (imm: IrPrim)
    FORM_OS_KIND,    // the constant of the operating system
    FORM_SYSCALL,    // a system call prim: the number, then up to six arguments (ARM64)
    FORM_ARM64_PRIM, // a prim only the ARM64 back end makes (imm: IrPrim)
};

struct Primitive {
    uint8_t form;
    int32_t kind;    // the RuntimeRoutine or the IrPrim
    int32_t bytes;   // peek and poke: the bytes accessed; 0: the pointee's
};

// The primitive a built-in stands for (form FORM_NONE: none of them).
Primitive primitive_of(BuiltinId id) {
    switch (id) {
    case BUILTIN_OS_WRITE: return Primitive{FORM_ROUTINE, RT_OS_WRITE, 0};
    case BUILTIN_OS_READ: return Primitive{FORM_ROUTINE, RT_OS_READ, 0};
    case BUILTIN_OS_OPEN: return Primitive{FORM_ROUTINE, RT_OS_OPEN, 0};
    case BUILTIN_OS_CLOSE: return Primitive{FORM_ROUTINE, RT_OS_CLOSE, 0};
    case BUILTIN_OS_STD: return Primitive{FORM_ROUTINE, RT_OS_STD, 0};
    case BUILTIN_OS_MEM_GET: return Primitive{FORM_ROUTINE, RT_OS_MEM_GET, 0};
    case BUILTIN_OS_MEM_PUT: return Primitive{FORM_ROUTINE, RT_OS_MEM_PUT, 0};
    case BUILTIN_OS_EXIT: return Primitive{FORM_ROUTINE, RT_EXIT, 0};
    case BUILTIN_OS_KIND: return Primitive{FORM_OS_KIND, 0, 0};
    case BUILTIN_OS_ARGS: return Primitive{FORM_PRIM, PRIM_OS_ARGS, 0};
    case BUILTIN_RT_CHAIN_DATA: return Primitive{FORM_PRIM, PRIM_CHAIN_DATA, 0};
    case BUILTIN_RT_DATA_START: return Primitive{FORM_PRIM, PRIM_DATA_START, 0};
    case BUILTIN_RT_DATA_END: return Primitive{FORM_PRIM, PRIM_DATA_END, 0};
    case BUILTIN_PEEK8: return Primitive{FORM_PRIM, PRIM_PEEK, 1};
    case BUILTIN_PEEK16: return Primitive{FORM_PRIM, PRIM_PEEK, 2};
    case BUILTIN_PEEK32: return Primitive{FORM_PRIM, PRIM_PEEK, 4};
    case BUILTIN_PEEK64: return Primitive{FORM_PRIM, PRIM_PEEK, 8};
    case BUILTIN_POKE8: return Primitive{FORM_PRIM, PRIM_POKE, 1};
    case BUILTIN_POKE16: return Primitive{FORM_PRIM, PRIM_POKE, 2};
    case BUILTIN_POKE32: return Primitive{FORM_PRIM, PRIM_POKE, 4};
    case BUILTIN_POKE64: return Primitive{FORM_PRIM, PRIM_POKE, 8};
    case BUILTIN_ATOMIC_LOAD: return Primitive{FORM_PRIM, PRIM_ATOMIC_LOAD, 0};
    case BUILTIN_ATOMIC_STORE: return Primitive{FORM_PRIM, PRIM_ATOMIC_SWAP, 0};
    case BUILTIN_ATOMIC_SWAP: return Primitive{FORM_PRIM, PRIM_ATOMIC_SWAP, 0};
    case BUILTIN_ATOMIC_ADD: return Primitive{FORM_PRIM, PRIM_ATOMIC_ADD, 0};
    case BUILTIN_ATOMIC_COMPARE_SWAP: return Primitive{FORM_PRIM, PRIM_ATOMIC_CAS, 0};
    case BUILTIN_ATOMIC_FENCE: return Primitive{FORM_PRIM, PRIM_FENCE, 0};
    case BUILTIN_CPU_RELAX: return Primitive{FORM_PRIM, PRIM_RELAX, 0};
    case BUILTIN_RT_PROGRAM_ENTRY: return Primitive{FORM_ARM64_PRIM, PRIM_PROGRAM_ENTRY, 0};
    case BUILTIN_SYSCALL0: case BUILTIN_SYSCALL1: case BUILTIN_SYSCALL2: case BUILTIN_SYSCALL3:
    case BUILTIN_SYSCALL4: case BUILTIN_SYSCALL5: case BUILTIN_SYSCALL6:
        return Primitive{FORM_SYSCALL, PRIM_SYSCALL, 0};
    default: return Primitive{FORM_NONE, 0, 0};
    }
}

// How many operands each prim takes, and whether it gives a value (the
// atomic store is a swap whose old value nobody takes).
int32_t prim_operands(int32_t prim) {
    switch (prim) {
    case PRIM_PEEK: case PRIM_ATOMIC_LOAD: return 1;
    case PRIM_POKE: case PRIM_ATOMIC_SWAP: case PRIM_ATOMIC_ADD: return 2;
    case PRIM_ATOMIC_CAS: return 3;
    default: return 0;
    }
}

bool prim_gives_value(int32_t prim, BuiltinId id) {
    switch (prim) {
    case PRIM_POKE: case PRIM_FENCE: case PRIM_RELAX: return false;
    case PRIM_ATOMIC_SWAP: return id != BUILTIN_ATOMIC_STORE;
    default: return true;
    }
}

// An instruction reading the given operands, with a fresh integer result
// when want_result.
int32_t append_with_args(IrFunc* f, uint8_t op, int64_t imm, const int32_t* operands, int32_t count,
                         bool want_result) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, op);
    inst->width = 64;
    inst->imm = imm;
    if (f->cur_block >= 0) {
        inst->args = (uint32_t*)xmalloc(((size_t)count + 1) * sizeof(uint32_t));
        for (int32_t i = 0; i < count; i++) inst->args[i] = (uint32_t)operands[i];
    }
    inst->argc = f->cur_block >= 0 ? count : 0;
    if (!want_result) return -1;
    // The new value may move the value array, never the instruction.
    int32_t dst = ir_new_value(f, IR_INT, 0);
    inst->dst = dst;
    return dst;
}

LowerResult lower_routine(IrFunc* f, ExprNode* e, int32_t routine) {
    int32_t most = routine <= RT_OS_CLOSE && routine >= RT_OS_WRITE ? 3 : 1;
    if (e->arg_count == 0 || e->arg_count > (uint64_t)most) {
        ir_refuse(f, "a call to '%s' with %d arguments", e->callee->name, (int)e->arg_count);
        return lower_none();
    }
    int32_t operands[3];
    int32_t count = (int32_t)e->arg_count;
    for (int32_t i = 0; i < count; i++) {
        operands[i] = lower_value64(f, e->args[i]);
        if (f->failed) return lower_none();
    }
    bool result = routine != RT_EXIT && routine != RT_OS_MEM_PUT;
    int32_t dst = append_with_args(f, IR_CALLRT, routine, operands, count, result);
    return result ? lower_one(dst) : lower_none();
}

LowerResult lower_prim(IrFunc* f, ExprNode* e, const char* name, Primitive p) {
    int32_t count = prim_operands(p.kind);
    if (e->arg_count != (uint64_t)count) {
        ir_refuse(f, "a call to '%s' with %d arguments", name, (int)e->arg_count);
        return lower_none();
    }
    int32_t bytes = p.bytes;
    bool is_signed = false;
    bool atomic = p.kind >= PRIM_ATOMIC_LOAD && p.kind <= PRIM_ATOMIC_CAS;
    if (atomic) {
        // The cell's type gives the access's size and how the old value is
        // extended.
        TypeRef* pointer = e->args[0]->type;
        TypeRef* cell = pointer && pointer->kind == TYPE_POINTER ? pointer->elem : nullptr;
        IrTypeClass c = lower_classify_type(f->facts, cell);
        bytes = cell ? lower_size_of(f, cell) : 0;
        if (!c.supported || c.cls != IR_INT || c.two_word || c.aggregate ||
            (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8)) {
            ir_refuse(f, "a call to '%s' (its cell's type)", name);
            return lower_none();
        }
        is_signed = c.is_signed;
    }
    int32_t operands[3];
    for (int32_t i = 0; i < count; i++) {
        operands[i] = lower_value64(f, e->args[i]);
        if (f->failed) return lower_none();
    }
    bool result = prim_gives_value(p.kind, e->builtin);
    int32_t block = f->cur_block;
    int32_t dst = append_with_args(f, IR_PRIM, p.kind, operands, count, result);
    if (block >= 0) {
        IrInst* inst = &f->blocks[block].insts[f->blocks[block].inst_count - 1];
        inst->size = (uint8_t)(bytes ? bytes : 8);
        if (is_signed) inst->flags |= IRF_SIGNED;
    }
    return result ? lower_one(dst) : lower_none();
}

// syscall0 .. syscall6: the number and the arguments as 64-bit values; the
// result is the kernel's, an i64.
LowerResult lower_syscall(IrFunc* f, ExprNode* e, const char* name) {
    int32_t count = builtin_syscall_arity(e->builtin) + 1;
    if (e->arg_count != (uint64_t)count) {
        ir_refuse(f, "a call to '%s' with %d arguments", name, (int)e->arg_count);
        return lower_none();
    }
    int32_t operands[7];
    for (int32_t i = 0; i < count; i++) {
        operands[i] = lower_value64(f, e->args[i]);
        if (f->failed) return lower_none();
    }
    int32_t block = f->cur_block;
    int32_t dst = append_with_args(f, IR_PRIM, PRIM_SYSCALL, operands, count, true);
    if (block >= 0) f->blocks[block].insts[f->blocks[block].inst_count - 1].size = 8;
    return lower_one(dst);
}

}  // namespace

bool lower_primitive_call(IrFunc* f, ExprNode* e, const char* name, LowerResult* out) {
    Primitive p = primitive_of(e->builtin);
    switch (p.form) {
    case FORM_ROUTINE: *out = lower_routine(f, e, p.kind); return true;
    case FORM_PRIM: *out = lower_prim(f, e, name, p); return true;
    case FORM_ARM64_PRIM:
        if (!f->facts->arm64) return false;
        *out = lower_prim(f, e, name, p);
        return true;
    case FORM_SYSCALL:
        if (!f->facts->arm64) return false;
        *out = lower_syscall(f, e, name);
        return true;
    case FORM_OS_KIND:
        if (e->arg_count != 0) return false;
        *out = lower_one(ir_imm(f, f->facts->target));
        return true;
    default: return false;
    }
}
