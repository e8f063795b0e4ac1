// Use counts of variables, from which the statement compiler picks register
// variables and inlining finds parameters whose address is taken. Records
// are appended in the order the walk first meets their names (ties between
// equal weights go to the earlier record), so the expression walk visits
// nodes in the order of the recursive definition: a node, then its children
// left to right.
#include <cstdlib>
#include <cstring>

#include "base/bytebuf.h"
#include "base/memory.h"
#include "base/texts.h"
#include "codegen/address_slot.h"
#include "codegen/var_usage.h"
#include "front/ast.h"

// The record of a name in a table of few records: by address first, and by
// text only when a name that is not a shared text is involved (two distinct
// shared texts never have equal text).
static uint64_t find_among_few(const VarUsageTable* table, const char* name) {
    for (uint64_t k = 0; k < table->count; k++)
        if (table->items[k].name == name) return k;
    if (!table->unshared && text_is_shared(name)) return NAME_INDEX_NONE;
    for (uint64_t k = 0; k < table->count; k++)
        if (strcmp(table->items[k].name, name) == 0) return k;
    return NAME_INDEX_NONE;
}

// The search past the record last found for the name's address, and the
// append: kept apart so that the usual answer, found at once, costs the walks
// no call.
__attribute__((noinline)) static VarUsage* find_or_add(VarUsageTable* table, const char* name, uint32_t* recent) {
    uint64_t found = table->count <= VAR_USAGE_FEW ? find_among_few(table, name) : name_index_find(&table->index, name);
    if (found != NAME_INDEX_NONE) {
        if (found < UINT32_MAX) *recent = (uint32_t)found;
        return &table->items[found];
    }
    if (table->count + 1 > table->capacity)
        array_reserve((void**)&table->items, &table->capacity, table->count + 1, sizeof(VarUsage));
    if (table->count == VAR_USAGE_FEW)
        for (uint64_t k = 0; k < table->count; k++) name_index_add(&table->index, table->items[k].name, k);
    VarUsage* usage = &table->items[table->count];
    *usage = VarUsage{name, 0, 0, 0};
    if (table->count >= VAR_USAGE_FEW) name_index_add(&table->index, name, table->count);
    if (!text_is_shared(name)) table->unshared++;
    if (table->count < UINT32_MAX) *recent = (uint32_t)table->count;
    table->count++;
    return usage;
}

static inline VarUsage* find_record(VarUsageTable* table, const char* name) {
    uint32_t* recent = &table->recent[address_slot(name, VAR_USAGE_RECENT_BITS)];
    if (*recent < table->count && table->items[*recent].name == name) return &table->items[*recent];
    return find_or_add(table, name, recent);
}

VarUsage* var_usage_find(VarUsageTable* table, const char* name) {
    return find_record(table, name);
}

void var_usage_free(VarUsageTable* table) {
    free(table->items);
    name_index_free(&table->index);
    *table = VarUsageTable{};
}

// The variable under fields, elements and implicit conversions is marked as
// one whose address is taken.
static void mark_addressed(VarUsageTable* table, const ExprNode* e) {
    while (e && (e->kind == EXPR_FIELD || e->kind == EXPR_INDEX || e->kind == EXPR_CONVERT))
        e = e->kind == EXPR_CONVERT ? e->value : e->object;
    if (e && e->kind == EXPR_IDENT && e->name) find_record(table, e->name)->addressed = 1;
}

void var_usage_scan_expr(VarUsageTable* table, const ExprNode* expr, int64_t weight) {
    // Children are pushed last first, so they are taken left to right.
    const ExprNode* inline_items[32];
    const ExprNode** items = inline_items;
    uint64_t count = 0, capacity = 32;
    auto push = [&](const ExprNode* e) {
        // Literals count nothing: they are not kept.
        if (!e || expr_kind_is_literal(e->kind) || e->kind == EXPR_SIZEOF) return;
        if (count == capacity) {
            const ExprNode** grown = (const ExprNode**)xmalloc((size_t)(capacity * 2 * sizeof(const ExprNode*)));
            memcpy(grown, items, (size_t)(count * sizeof(const ExprNode*)));
            if (items != inline_items) free(items);
            items = grown;
            capacity *= 2;
        }
        items[count++] = e;
    };
    push(expr);
    while (count) {
        const ExprNode* e = items[--count];
        switch (e->kind) {
        case EXPR_INT: case EXPR_FLOAT: case EXPR_STRING: case EXPR_BOOL: case EXPR_SIZEOF:
            break;
        case EXPR_IDENT:
            if (e->name) find_record(table, e->name)->weight += weight;
            break;
        case EXPR_BINARY:
            push(e->right);
            push(e->left);
            break;
        case EXPR_UNARY:
            if (e->op == OP_ADDR) mark_addressed(table, e->operand);
            push(e->operand);
            break;
        case EXPR_CALL:
            for (uint64_t i = e->arg_count; i > 0; i--) push(e->args[i - 1]);
            push(e->callee);
            break;
        case EXPR_FIELD:
            if (!e->is_enum_variant) push(e->object);
            break;
        case EXPR_INDEX:
            push(e->index);
            push(e->object);
            break;
        case EXPR_STRUCT_LITERAL:
            for (uint64_t i = e->init_count; i > 0; i--) push(e->inits[i - 1].value);
            break;
        case EXPR_ARRAY_LITERAL:
            for (uint64_t i = e->element_count; i > 0; i--) push(e->elements[i - 1]);
            break;
        case EXPR_CAST:
            push(e->value);
            break;
        case EXPR_PIECE:
            if (e->object && e->object->type && e->object->type->kind == TYPE_ARRAY) mark_addressed(table, e->object);
            push(e->end);
            push(e->start);
            push(e->object);
            break;
        case EXPR_CONVERT:
            mark_addressed(table, e->value);
            push(e->value);
            break;
        default:
            table->gave_up = 1;
            break;
        }
    }
    if (items != inline_items) free(items);
}

void var_usage_scan_stmt(VarUsageTable* table, const Stmt* s, int64_t weight) {
    if (!s) return;
    int64_t loop_weight = weight < 4096 ? weight * 8 : weight;
    switch (s->kind) {
    case STMT_VAR:
        if (s->name) find_record(table, s->name)->declarations++;
        var_usage_scan_expr(table, s->init, weight);
        break;
    case STMT_ASSIGN:
        if (s->declares && s->target && s->target->kind == EXPR_IDENT && s->target->name)
            find_record(table, s->target->name)->declarations++;
        var_usage_scan_expr(table, s->target, weight);
        var_usage_scan_expr(table, s->value, weight);
        break;
    case STMT_EXPR:
        var_usage_scan_expr(table, s->expr, weight);
        break;
    case STMT_RETURN: case STMT_STOP:
        var_usage_scan_expr(table, s->value, weight);
        break;
    case STMT_IF:
        for (uint64_t i = 0; i < s->arm_count; i++) {
            var_usage_scan_expr(table, s->arms[i].cond, weight);
            var_usage_scan_stmt(table, s->arms[i].block, weight);
        }
        var_usage_scan_stmt(table, s->else_block, weight);
        break;
    case STMT_WHILE:
        var_usage_scan_expr(table, s->cond, loop_weight);
        var_usage_scan_stmt(table, s->body, loop_weight);
        break;
    case STMT_FOR_RANGE:
        if (s->var_name) {
            VarUsage* usage = find_record(table, s->var_name);
            usage->declarations++;
            usage->weight += 2 * loop_weight;
        }
        var_usage_scan_expr(table, s->start, weight);
        var_usage_scan_expr(table, s->limit, weight);
        var_usage_scan_expr(table, s->step, weight);
        var_usage_scan_stmt(table, s->body, loop_weight);
        break;
    case STMT_FOR_IN:
        if (s->var_name) find_record(table, s->var_name)->declarations++;
        var_usage_scan_expr(table, s->iterable, weight);
        var_usage_scan_stmt(table, s->body, loop_weight);
        break;
    case STMT_REPEAT:
        var_usage_scan_stmt(table, s->body, loop_weight);
        var_usage_scan_expr(table, s->cond, loop_weight);
        break;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < s->stmt_count; i++) {
            if (i + 1 < s->stmt_count) __builtin_prefetch(s->stmts[i + 1]);
            var_usage_scan_stmt(table, s->stmts[i], weight);
        }
        break;
    case STMT_BREAK: case STMT_CONTINUE: case STMT_GOTO: case STMT_LABEL: case STMT_INCLUDE: case STMT_VERIFY:
        break;
    default:
        table->gave_up = 1;
        break;
    }
}
