// The IR as text on standard error, with the register of every destination
// when an allocation is given: what CORVC_OPT_DUMP prints.
#include <cstdio>

#include "opt/ir.h"

static const char* const op_names[IR_OP_COUNT] = {
    "nop",  "mov",  "imm",  "fimm",  "add",  "sub",   "mul",  "and",    "or",    "xor",   "shl",   "shr",
    "sar",  "ror",  "sdiv", "udiv",  "smod", "umod",  "neg",  "not",    "ext",   "set",   "fadd",  "fsub",
    "fmul", "fdiv", "fsqrt", "fneg", "fabs", "i2f",   "f2i",  "f2f",    "fbits", "bitsf", "load",  "store",
    "lea",  "copy", "zero", "call",  "callrt", "ccall", "fnaddr", "jmp", "br",   "ret",  "prim",
};

// The names of the primitives, by their number in a prim's imm.
static const char* const prim_names[] = {
    "?",    "peek",  "poke",       "atomic_load", "atomic_swap", "atomic_add",   "atomic_cas",
    "fence", "relax", "chain_data", "data_start",  "data_end",    "os_args",     "syscall",      "program_entry",
};

static bool has_address(uint8_t op) {
    return op == IR_LOAD || op == IR_STORE || op == IR_LEA || op == IR_COPY || op == IR_ZERO;
}

static void dump_inst(FILE* out, const IrInst* inst, const RegAssignment* assignment, int32_t value_count) {
    fputs("   ", out);
    if (inst->dst >= 0) {
        fprintf(out, "v%d", inst->dst);
        if (assignment && assignment->ranges)
            fprintf(out, "(%d)", inst->dst < value_count ? assignment->ranges[inst->dst].reg : -1);
        if (inst->dst2 >= 0) fprintf(out, ",v%d", inst->dst2);
        fputs(" = ", out);
    }
    fputs(inst->op < IR_OP_COUNT ? op_names[inst->op] : "?", out);
    if (inst->width != 0) fprintf(out, ".%d", inst->width);
    if (inst->op == IR_BR || inst->op == IR_SET) fprintf(out, " cc%d", inst->cond);
    if (inst->a >= 0) fprintf(out, " v%d", inst->a);
    if (inst->flags & IRF_IMM) fprintf(out, " #%lld", (long long)inst->imm);
    if (ir_inst_reads_b(inst)) fprintf(out, " v%d", inst->b);
    if (ir_op_divides(inst->op) && inst->cond != 0)
        fputs(inst->cond == IR_DIVB_QUOTIENT ? " (quotient)" : " (multiplier)", out);
    if (inst->op == IR_IMM || inst->op == IR_EXT || inst->op == IR_COPY || inst->op == IR_ZERO)
        fprintf(out, " k=%lld", (long long)inst->imm);
    if (has_address(inst->op)) {
        const IrAddr* addr = &inst->addr;
        if (addr->kind == IR_ADDR_FRAME) fputs(" [rbp", out);
        else if (addr->kind == IR_ADDR_DATA) fprintf(out, " [data%llu", (unsigned long long)addr->data_off);
        else fprintf(out, " [v%d", addr->base);
        if (addr->index >= 0) fprintf(out, "+v%d*%d", addr->index, addr->scale);
        fprintf(out, "%+lld]", (long long)addr->disp);
        fprintf(out, " ms%d", inst->size);
    }
    if (inst->op == IR_PRIM) {
        bool known = inst->imm > 0 && inst->imm < (int64_t)(sizeof prim_names / sizeof prim_names[0]);
        fprintf(out, " %s ms%d (", known ? prim_names[inst->imm] : "?", inst->size);
        for (int32_t i = 0; inst->args && i < inst->argc; i++) fprintf(out, "%sv%d", i ? "," : "", (int32_t)inst->args[i]);
        fputc(')', out);
    }
    if (inst->op == IR_CALL || inst->op == IR_CALLRT || inst->op == IR_CCALL) {
        fputs(" (", out);
        for (int32_t i = 0; inst->args && i < inst->argc; i++) fprintf(out, "%sv%d", i ? "," : "", (int32_t)inst->args[i]);
        fprintf(out, ") fn%d", inst->callee);
    }
    if (inst->op == IR_JMP) fprintf(out, " -> b%d", inst->target);
    if (inst->op == IR_BR) fprintf(out, " ? b%d : b%d", inst->target, inst->target_false);
    if (inst->flags > 1)
        fprintf(out, "  {%s%s%s}", (inst->flags & IRF_SIGNED) ? "sgn " : "", (inst->flags & IRF_SEXT32) ? "sx " : "",
                (inst->flags & IRF_NO_OVERFLOW) ? "nsw" : "");
    fputc('\n', out);
}

void ir_dump(IrFunc* f, const char* title, const RegAssignment* assignment) {
    fprintf(stderr, "==== %s\n", title);
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        if (block->inst_count == 0) continue;
        fprintf(stderr, "b%d (loop %d, depth %d):\n", b, block->loop_index, block->loop_depth);
        for (int32_t i = 0; i < block->inst_count; i++) dump_inst(stderr, &block->insts[i], assignment, f->value_count);
    }
}
