// The checks of a choose statement (which reaches the checker as an if
// chain on a hidden constant): its subject, case values known while
// compiling, values listed twice or overlapping, empty ranges, enum choices
// that miss a variant, and a complete enum choice's last case as its else.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check/check_body.h"

namespace {

bool is_error(const TypeRef* t) { return t && t->kind == TYPE_ERROR; }

void add_case(ChooseCase* table, int32_t* count, int64_t low, int64_t high, const ExprNode* at, bool is_range) {
    ChooseCase* r = &table[(*count)++];
    r->low = low;
    r->high = high;
    r->line = at->line;
    r->column = at->column;
    r->is_range = is_range;
}

bool is_comparison(const ExprNode* e, Operator op) { return e && e->kind == EXPR_BINARY && e->op == op; }

// The type of the chosen value: the name the first condition compares, or
// null when it cannot be found.
TypeRef* subject_type(Checker* c, const Stmt* s) {
    if (s->arm_count == 0) return nullptr;
    const ExprNode* e = s->arms[0].cond;
    while (e && e->kind == EXPR_BINARY && (e->op == OP_AND || e->op == OP_OR)) e = e->left;
    if (!e || e->kind != EXPR_BINARY || e->op < OP_EQ || e->op > OP_GE) return nullptr;
    if (!e->left || e->left->kind != EXPR_IDENT) return nullptr;
    VarEntry* v = check_scope_lookup(c->scope, e->left->name);
    return v && v->type ? type_clone(v->type) : nullptr;
}

bool overlaps(const ChooseCase& a, const ChooseCase& b) { return !(a.high < b.low || b.high < a.low); }

// Reports the first value of the new records that an earlier record covers.
bool report_duplicate(Checker* c, const EnumInfo* en, const ChooseCase* table, int32_t first_new, int32_t count) {
    for (int32_t k = first_new; k < count; k++) {
        for (int32_t j = 0; j < k; j++) {
            if (!overlaps(table[j], table[k])) continue;
            const ChooseCase& earlier = table[j];
            const ChooseCase& now = table[k];
            if (earlier.is_range || now.is_range) {
                type_free(check_error(c, now.line, now.column,
                                      "this overlaps a case listed earlier in this choose (line %d) -- each value goes in "
                                      "one case only",
                                      earlier.line));
                return true;
            }
            char value[300];
            snprintf(value, sizeof value, "%lld", (long long)now.low);
            for (uint64_t v = 0; en && v < en->variant_count; v++) {
                if (en->variants[v].value == now.low) {
                    snprintf(value, sizeof value, "%s.%s", en->name, en->variants[v].name);
                    break;
                }
            }
            type_free(check_error(c, now.line, now.column,
                                  "%s is already listed in this choose (line %d) -- each value goes in one case only",
                                  value, earlier.line));
            return true;
        }
    }
    return false;
}

// The cases' ranges by where they start, each with the furthest end among it
// and those before it, so that whether a value is handled is one search.
struct Coverage {
    int64_t* lows;
    int64_t* reach;
    int32_t count;
};

int compare_cases(const void* a, const void* b) {
    int64_t x = ((const ChooseCase*)a)->low, y = ((const ChooseCase*)b)->low;
    return x < y ? -1 : x > y;
}

Coverage coverage_of(const ChooseCase* table, int32_t count) {
    ChooseCase* sorted = (ChooseCase*)xcalloc(count, sizeof(ChooseCase));
    memcpy(sorted, table, (size_t)count * sizeof(ChooseCase));
    qsort(sorted, (size_t)count, sizeof(ChooseCase), compare_cases);
    Coverage cover = {(int64_t*)xcalloc(count, sizeof(int64_t)), (int64_t*)xcalloc(count, sizeof(int64_t)), count};
    for (int32_t i = 0; i < count; i++) {
        cover.lows[i] = sorted[i].low;
        cover.reach[i] = i && cover.reach[i - 1] > sorted[i].high ? cover.reach[i - 1] : sorted[i].high;
    }
    free(sorted);
    return cover;
}

// Whether some case holds the value: the last range starting at or before it
// reaches it, or no range does.
bool handled(const Coverage* cover, int64_t value) {
    int32_t lo = 0, hi = cover->count;   // the first range starting after value lies in [lo, hi]
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (cover->lows[mid] <= value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 && cover->reach[lo - 1] >= value;
}

// Reports the variants no case handles; true when every one is handled.
bool check_complete(Checker* c, const Stmt* s, const EnumInfo* en, const ChooseCase* table, int32_t count) {
    char list[512] = "";
    int missing = 0;
    Coverage cover = coverage_of(table, count);
    for (uint64_t v = 0; v < en->variant_count; v++) {
        if (handled(&cover, en->variants[v].value)) continue;
        size_t length = strlen(list);
        if (length < 448)
            snprintf(list + length, sizeof list - length, "%s%s.%s", missing ? ", " : "", en->name, en->variants[v].name);
        missing++;
    }
    free(cover.lows);
    free(cover.reach);
    if (!missing) return true;
    type_free(check_error(c, s->line, s->column,
                          "this choose doesn't handle %s -- add %s, or an `else` for everything not listed", list,
                          missing == 1 ? "a case for it" : "cases for them"));
    return false;
}

// Turns the last case of a complete choose into its else.
void last_case_as_else(Stmt* s) {
    IfArm* last = &s->arms[s->arm_count - 1];
    expr_free(last->cond);
    s->else_block = last->block;
    last->cond = nullptr;
    last->block = nullptr;
    s->arm_count--;
}

void check_cases(Checker* c, Stmt* s, const EnumInfo* en) {
    for (uint64_t i = 0; i < s->arm_count; i++)
        if (!s->arms[i].cond || is_error(s->arms[i].cond->type)) return;  // already reported
    ChooseCase* table = (ChooseCase*)xcalloc(CHOOSE_CASE_MAX, sizeof(ChooseCase));
    int32_t count = 0;
    bool stopped = false;
    for (uint64_t i = 0; i < s->arm_count && !stopped; i++) {
        int32_t first_new = count;
        if (!check_choose_values(c, s->arms[i].cond, table, &count) ||
            report_duplicate(c, en, table, first_new, count))
            stopped = true;
    }
    if (!stopped && en && !s->else_block && check_complete(c, s, en, table, count) && s->arm_count >= 2)
        last_case_as_else(s);
    free(table);
}

// Adds the value or range one comparison of a case tests; false when a
// message was reported.
bool add_case_value(Checker* c, ExprNode* cond, ChooseCase* table, int32_t* count) {
    if (*count > CHOOSE_CASE_MAX - 1) return true;
    if (is_comparison(cond, OP_EQ)) {
        int64_t v;
        ExprNode* value = cond->right;
        if (!check_const_int(c, value, &v)) {
            type_free(check_error(c, value->line, value->column,
                                  "the values after 'is' must be known while compiling -- numbers, characters like 'a', "
                                  "enum variants, or consts"));
            return false;
        }
        add_case(table, count, v, v, value, false);
        return true;
    }
    if (is_comparison(cond, OP_AND) && is_comparison(cond->left, OP_GE) &&
        (is_comparison(cond->right, OP_LE) || is_comparison(cond->right, OP_LT))) {
        ExprNode* lo_expr = cond->left->right;
        ExprNode* hi_expr = cond->right->right;
        int64_t lo, hi;
        if (!check_const_int(c, lo_expr, &lo) || !check_const_int(c, hi_expr, &hi)) {
            type_free(check_error(c, lo_expr->line, lo_expr->column,
                                  "the ends of a range after 'is' must be known while compiling -- numbers, characters "
                                  "like 'a', enum variants, or consts"));
            return false;
        }
        bool until = cond->right->op == OP_LT;
        // An `until` range ending at the smallest value holds nothing.
        if ((until && hi == INT64_MIN) || (until ? hi - 1 : hi) < lo) {
            type_free(check_error(c, lo_expr->line, lo_expr->column, "this range is empty -- its start (%lld) is past its end",
                                  (long long)lo));
            return false;
        }
        add_case(table, count, lo, until ? hi - 1 : hi, lo_expr, true);
    }
    return true;
}

}  // namespace

// The values of a case are joined by ||, so its condition leans left as far
// as the case is long: they are taken left to right from a work stack.
bool check_choose_values(Checker* c, ExprNode* cond, ChooseCase* table, int32_t* count) {
    std::vector<ExprNode*> work;
    work.push_back(cond);
    while (!work.empty()) {
        ExprNode* e = work.back();
        work.pop_back();
        if (!e) continue;
        if (e->kind == EXPR_BINARY && e->op == OP_OR) {
            work.push_back(e->right);
            work.push_back(e->left);
        } else if (!add_case_value(c, e, table, count)) {
            return false;
        }
    }
    return true;
}

void check_choose_stmt(Checker* c, Stmt* s) {
    TypeRef* subject = subject_type(c, s);
    const EnumInfo* en = nullptr;
    bool accepted = true;
    if (subject) {
        bool is_enum = subject->kind == TYPE_NAMED && subject->name &&
                       (en = check_enum(c, subject->name)) != nullptr;
        if (is_error(subject)) {
            accepted = false;
        } else if (!check_is_int_type(subject) && !check_type_is(subject, "bool") && !is_enum) {
            char text[160];
            check_type_text(subject, text, sizeof text);
            type_free(check_error(c, s->line, s->column, "choose works on numbers, characters and enums -- this is %s%s", text,
                                  check_type_is(subject, "str") ? " (compare strings with if/elseif and str_eq)" : ""));
            accepted = false;
        }
    }
    type_free(subject);
    check_if_chain(c, s, accepted);
    if (accepted) check_cases(c, s, en);
}
