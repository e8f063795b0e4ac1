// Global value numbering over the dominator tree: operands are renamed to the
// earliest equal value, constants folded into immediates and results, a few
// algebraic identities and rotates recognised, redundant extensions,
// computations and loads reused, and stored values forwarded to later loads.
// Redundant instructions become mov from the earlier value; the dead-code
// passes remove what nothing reads any more.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

struct GvnAddrKey {
    uint8_t kind;
    int32_t base;   // class of a value base, -1
    int32_t index;  // class of the index, -1
    int32_t scale;
    int64_t disp;
    int64_t data_off;
};

struct GvnExpr {
    uint32_t opword;  // op | width << 8 | cond << 16 | flags << 24
    uint8_t size;
    int32_t a;
    int32_t b;
    int64_t imm;
    GvnAddrKey addr;
    int32_t value;    // -1 once invalidated
    int32_t value_class;
    int64_t epoch;
    int32_t bucket;   // -1 once taken out of its chain
    int32_t next;     // the next entry in the bucket's chain, -1
};

struct GvnTable {
    IrFunc* f;
    const OptTarget* target;   // which constants become immediates
    int32_t* class_of;  // per value
    int32_t class_count;
    int32_t class_capacity;
    int32_t* leader;
    int32_t* members;   // per class: the values whose class it is now
    uint8_t* is_const;
    int64_t* const_value;
    uint8_t* shift_kind;
    uint8_t* shift_width;
    int32_t* shift_src;
    int64_t* shift_amount;
    uint8_t* ext_state;
    int64_t* factor;
    // Per class made by adding a constant to another class: that class and
    // the constant (add_src -1 otherwise).
    int32_t* add_src;
    int64_t* add_k;
    GvnExpr* exprs;
    int32_t expr_count;
    int32_t expr_capacity;
    // The chains of the hash table; the table doubles as entries are added
    // (a long path down the dominator tree keeps all of them).
    int32_t* heads;
    uint32_t bucket_mask;
    // Values the walk forgets at a block that starts afresh (is_reset), and
    // those of them given a class since the last time (touched, in a list).
    uint8_t* is_reset;
    uint8_t* touched;
    int32_t* touched_list;
    int32_t touched_count;
    // The load entries of the current epoch, for store invalidation.
    int32_t* loads;
    int32_t load_count;
    int32_t load_capacity;
    int32_t load_floor;
    int32_t load_mark;   // where the current block's loads start
    int64_t epoch;
    int64_t epoch_counter;
};

template <typename T>
void grow_to(T** items, int32_t capacity) {
    *items = (T*)xrealloc(*items, (size_t)capacity * sizeof(T));
}

void set_class(GvnTable* t, int32_t v, int32_t c) {
    if (t->class_of[v] >= 0) t->members[t->class_of[v]]--;
    t->class_of[v] = c;
    t->members[c]++;
    if (t->is_reset[v] && !t->touched[v]) {
        t->touched[v] = 1;
        t->touched_list[t->touched_count++] = v;
    }
}

// Every value of the reset list forgets its class.
void forget_reset_values(GvnTable* t) {
    for (int32_t k = 0; k < t->touched_count; k++) {
        int32_t v = t->touched_list[k];
        if (t->class_of[v] >= 0) t->members[t->class_of[v]]--;
        t->class_of[v] = -1;
        t->touched[v] = 0;
    }
    t->touched_count = 0;
}

int32_t gvn_new_class(GvnTable* t, int32_t value) {
    if (t->class_count == t->class_capacity) {
        int32_t cap = t->class_capacity ? t->class_capacity * 2 : 4096;
        grow_to(&t->leader, cap);
        grow_to(&t->members, cap);
        grow_to(&t->is_const, cap);
        grow_to(&t->const_value, cap);
        grow_to(&t->shift_kind, cap);
        grow_to(&t->shift_width, cap);
        grow_to(&t->shift_src, cap);
        grow_to(&t->shift_amount, cap);
        grow_to(&t->ext_state, cap);
        grow_to(&t->factor, cap);
        grow_to(&t->add_src, cap);
        grow_to(&t->add_k, cap);
        t->class_capacity = cap;
    }
    int32_t c = t->class_count++;
    t->leader[c] = value;
    t->members[c] = 0;
    t->is_const[c] = 0;
    t->const_value[c] = 0;
    t->shift_kind[c] = 0;
    t->shift_width[c] = 0;
    t->shift_src[c] = -1;
    t->shift_amount[c] = 0;
    t->ext_state[c] = 0;
    t->factor[c] = 1;
    t->add_src[c] = -1;
    t->add_k[c] = 0;
    if (value >= 0) set_class(t, value, c);
    return c;
}

// The class of a value, made on first sight.
int32_t class_of(GvnTable* t, int32_t v) {
    if (v < 0) return -1;
    if (t->class_of[v] < 0) gvn_new_class(t, v);
    return t->class_of[v];
}

uint32_t gvn_hash_expr(const GvnExpr* e) {
    uint64_t h = (uint64_t)(e->opword & 0xff) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t)((e->opword >> 8) & 0xff) * 31;
    h ^= (uint64_t)((e->opword >> 16) & 0xff) * 131;
    h ^= (uint64_t)((e->opword >> 24) & 0xff) * 7;
    h ^= (uint64_t)e->size * 1031;
    h ^= (uint64_t)(int64_t)e->a * 0xBF58476D1CE4E5B9ull;
    h ^= (uint64_t)(int64_t)e->b * 0x94D049BB133111EBull;
    h ^= (uint64_t)e->imm * 0x2545F4914F6CDD1Dull;
    h ^= (uint64_t)e->addr.kind * 77;
    h ^= (uint64_t)(int64_t)e->addr.base * 40503;
    h ^= (uint64_t)(int64_t)e->addr.index * 34283;
    h ^= (uint64_t)(int64_t)e->addr.scale * 13;
    h ^= (uint64_t)e->addr.disp * 0xC2B2AE35ull;
    h ^= (uint64_t)e->addr.data_off * 0x27D4EB2Full;
    h ^= h >> 29;
    return (uint32_t)h;
}

bool same_key(const GvnExpr* x, const GvnExpr* y) {
    return x->opword == y->opword && x->size == y->size && x->a == y->a && x->b == y->b && x->imm == y->imm &&
           x->addr.kind == y->addr.kind && x->addr.base == y->addr.base && x->addr.index == y->addr.index &&
           x->addr.scale == y->addr.scale && x->addr.disp == y->addr.disp && x->addr.data_off == y->addr.data_off;
}

// Rebuilds the chains over twice the buckets. Entries go in in the order
// they were made, so each chain still runs from the newest entry down and
// cut_back can still pop them from the heads.
void grow_buckets(GvnTable* t) {
    uint32_t count = (t->bucket_mask + 1) * 2;
    t->bucket_mask = count - 1;
    t->heads = (int32_t*)xrealloc(t->heads, (size_t)count * sizeof(int32_t));
    for (uint32_t i = 0; i < count; i++) t->heads[i] = -1;
    for (int32_t n = 0; n < t->expr_count; n++) {
        GvnExpr* x = &t->exprs[n];
        if (x->bucket < 0) continue;
        x->bucket = (int32_t)(gvn_hash_expr(x) & t->bucket_mask);
        x->next = t->heads[x->bucket];
        t->heads[x->bucket] = n;
    }
}

int32_t gvn_insert_expr(GvnTable* t, const GvnExpr* e) {
    if (t->expr_count == t->expr_capacity) {
        t->expr_capacity = t->expr_capacity ? t->expr_capacity * 2 : 4096;
        grow_to(&t->exprs, t->expr_capacity);
    }
    if ((uint32_t)t->expr_count > t->bucket_mask) grow_buckets(t);
    int32_t bucket = (int32_t)(gvn_hash_expr(e) & t->bucket_mask);
    int32_t n = t->expr_count++;
    t->exprs[n] = *e;
    t->exprs[n].bucket = bucket;
    t->exprs[n].next = t->heads[bucket];
    t->heads[bucket] = n;
    if ((e->opword & 0xff) == IR_LOAD) {
        if (t->load_count == t->load_capacity) {
            t->load_capacity = t->load_capacity ? t->load_capacity * 2 : 256;
            grow_to(&t->loads, t->load_capacity);
        }
        t->loads[t->load_count++] = n;
    }
    return bucket;
}

// Removes the entries made after the first count ones.
void cut_back(GvnTable* t, int32_t count, int32_t load_count) {
    while (t->expr_count > count) {
        GvnExpr* e = &t->exprs[--t->expr_count];
        if (e->bucket >= 0) t->heads[e->bucket] = e->next;
    }
    t->load_count = load_count;
    if (t->load_floor > load_count) t->load_floor = load_count;
}

void new_epoch(GvnTable* t) {
    t->epoch = ++t->epoch_counter;
    t->load_floor = t->load_count;
}

// The live entry equal to e, or null. An entry that can never be found again
// (its value overwritten by a store, its class left by every value, a load of
// an earlier epoch) is taken out of its chain on the way: the entries newer
// than it stay linked, so cut_back still pops each chain from its head.
GvnExpr* lookup(GvnTable* t, const GvnExpr* e, int32_t d) {
    uint8_t op = (uint8_t)(e->opword & 0xff);
    int32_t* link = &t->heads[gvn_hash_expr(e) & t->bucket_mask];
    for (int32_t n = *link; n >= 0; n = *link) {
        GvnExpr* x = &t->exprs[n];
        bool gone = x->value < 0 || t->members[x->value_class] == 0 ||
                    ((x->opword & 0xff) == IR_LOAD && x->epoch != t->epoch);
        if (gone) {
            *link = x->next;
            x->bucket = -1;
            continue;
        }
        link = &x->next;
        if (!same_key(x, e)) continue;
        if (t->class_of[x->value] != x->value_class) continue;
        if (t->f->values[x->value].cls != t->f->values[d].cls) continue;
        if (op == IR_LOAD && x->epoch != t->epoch) continue;
        return x;
    }
    return nullptr;
}

int64_t sext32(int64_t v) { return (int64_t)(int32_t)(uint32_t)v; }

bool const_class(GvnTable* t, int32_t v, int64_t* k) {
    if (v < 0 || t->class_of[v] < 0) return false;
    int32_t c = t->class_of[v];
    if (!t->is_const[c]) return false;
    *k = t->const_value[c];
    return true;
}

uint64_t abs_u64(int64_t v) { return v < 0 ? 0 - (uint64_t)v : (uint64_t)v; }

void make_imm(IrInst* inst, int64_t value) {
    inst->op = IR_IMM;
    inst->imm = value;
    inst->a = -1;
    inst->b = -1;
    inst->flags = 0;
}

void make_mov(IrInst* inst, int32_t source) {
    inst->op = IR_MOV;
    inst->width = 64;
    inst->a = source;
    inst->b = -1;
    inst->flags = 0;
    inst->imm = 0;
}

bool fold(IrInst* inst, int64_t a, int64_t k, int64_t* out) {
    uint64_t ua = (uint64_t)a;
    uint64_t uk = (uint64_t)k;
    uint64_t r;
    bool wide = inst->width == 64;
    switch (inst->op) {
    case IR_ADD: r = ua + uk; break;
    case IR_SUB: r = ua - uk; break;
    case IR_MUL: r = ua * uk; break;
    case IR_AND: r = ua & uk; break;
    case IR_OR: r = ua | uk; break;
    case IR_XOR: r = ua ^ uk; break;
    case IR_SHL: r = wide ? ua << (uk & 63) : (uint64_t)((uint32_t)ua << (uk & 31)); break;
    case IR_SHR: r = wide ? ua >> (uk & 63) : (uint64_t)((uint32_t)ua >> (uk & 31)); break;
    case IR_SAR: r = wide ? (uint64_t)((int64_t)ua >> (uk & 63)) : (uint64_t)(int64_t)((int32_t)(uint32_t)ua >> (uk & 31)); break;
    default: return false;
    }
    *out = wide ? (int64_t)r : sext32((int64_t)r);
    return true;
}

GvnAddrKey addr_key(GvnTable* t, const IrAddr* addr) {
    GvnAddrKey key{};
    key.kind = addr->kind;
    key.base = addr->kind == IR_ADDR_VALUE ? class_of(t, addr->base) : -1;
    key.index = class_of(t, addr->index);
    key.scale = addr->scale;
    key.disp = addr->disp;
    key.data_off = addr->data_off;
    return key;
}

uint64_t index_stride(GvnTable* t, const GvnAddrKey* key) {
    if (key->index < 0) return 0;
    return (uint64_t)t->factor[key->index] * abs_u64(key->scale);
}

// Whether a store at a with size a_size may touch the bytes a load entry e reads.
bool may_overlap(GvnTable* t, const GvnAddrKey* a, int64_t a_size, const GvnExpr* e) {
    const GvnAddrKey* b = &e->addr;
    int64_t b_size = e->size;
    bool a_frame = a->kind == IR_ADDR_FRAME, b_frame = b->kind == IR_ADDR_FRAME;
    bool a_data = a->kind == IR_ADDR_DATA, b_data = b->kind == IR_ADDR_DATA;
    if ((a_frame && b_data) || (a_data && b_frame)) return false;
    // A store through a pointer misses a global no pointer can reach, and a
    // store to such a global misses whatever a pointer reads.
    if (a->kind == IR_ADDR_VALUE && b_data && b->index < 0 &&
        opt_global_unreachable(t->f, b->data_off + b->disp, b_size))
        return false;
    if (b->kind == IR_ADDR_VALUE && a_data && a->index < 0 &&
        opt_global_unreachable(t->f, a->data_off + a->disp, a_size))
        return false;
    if (a->kind == b->kind && a->base == b->base && (!a_data || a->data_off == b->data_off)) {
        if (a->index == b->index && a->scale == b->scale)
            return !(a->disp + a_size <= b->disp || b->disp + b_size <= a->disp);
        uint64_t g = opt_gcd_u64(index_stride(t, a), index_stride(t, b));
        if (g > 1 && opt_apart_modulo(g, a->disp, a_size, b->disp, b_size)) return false;
        return true;
    }
    if (a_data && b_data && a->data_off != b->data_off && a->index < 0 && b->index < 0) return false;
    return true;
}

void invalidate_loads(GvnTable* t) { new_epoch(t); }

void store(GvnTable* t, IrInst* inst) {
    GvnAddrKey key = addr_key(t, &inst->addr);
    // The current block's own loads are kept down to the live ones as they
    // are looked at, so that a long block of stores and loads does not look
    // at every load before it again at each store; those of the blocks above
    // it stay in place for cut_back.
    int32_t own = t->load_mark > t->load_floor ? t->load_mark : t->load_floor;
    int32_t kept = own;
    for (int32_t n = t->load_floor; n < t->load_count; n++) {
        GvnExpr* e = &t->exprs[t->loads[n]];
        if (e->value >= 0 && e->epoch == t->epoch && may_overlap(t, &key, inst->size, e)) e->value = -1;
        if (n >= own && e->value >= 0 && e->epoch == t->epoch) t->loads[kept++] = t->loads[n];
    }
    if (t->load_count > own) t->load_count = kept;
    if ((inst->flags & IRF_IMM) || inst->a < 0 || (inst->size != 4 && inst->size != 8)) return;
    int32_t c = class_of(t, inst->a);
    GvnExpr e{};
    e.size = inst->size;
    e.a = -1;
    e.b = -1;
    e.addr = key;
    e.value = inst->a;
    e.value_class = c;
    e.epoch = t->epoch;
    auto add = [&](int width, uint8_t flags) {
        e.opword = (uint32_t)IR_LOAD | (uint32_t)width << 8 | (uint32_t)flags << 24;
        gvn_insert_expr(t, &e);
    };
    if (inst->flags & IRF_FLOAT) {
        add(inst->size * 8, 0);
    } else if (inst->size == 8) {
        add(64, 0);
        add(64, IRF_SIGNED);
    } else {
        if (t->ext_state[c] & 1) add(32, 0);
        if (t->ext_state[c] & 2) add(32, IRF_SIGNED);
    }
}

int64_t clamp_factor(uint64_t factor) { return factor == 0 || factor > (1ull << 40) ? 1 : (int64_t)factor; }

// Sets the facts of the new class c made for the result of inst.
void class_facts(GvnTable* t, const IrInst* inst, int32_t c) {
    uint8_t op = inst->op;
    bool has_imm = inst->flags & IRF_IMM;
    if (op == IR_IMM) {
        t->is_const[c] = 1;
        t->const_value[c] = inst->imm;
    }
    if ((op == IR_SHL || op == IR_SHR) && has_imm) {
        t->shift_kind[c] = op == IR_SHL ? 10 : 11;
        t->shift_width[c] = inst->width;
        t->shift_src[c] = inst->a >= 0 ? t->class_of[inst->a] : -1;
        t->shift_amount[c] = inst->imm;
    }
    uint8_t ext = 0;
    if (op == IR_IMM) {
        int64_t k = inst->imm;
        ext = k >= 0 && k <= 2147483647 ? 3 : k >= 2147483648ll && k <= 4294967295ll ? 1 : k >= -2147483648ll && k < 0 ? 2 : 0;
    } else if (op == IR_SET) {
        ext = 3;
    } else if ((op >= IR_ADD && op <= IR_ROR) || op == IR_NEG || op == IR_NOT) {
        ext = inst->width == 32 ? 1 : 0;
    } else if (op == IR_EXT) {
        ext = inst->width == 64 ? ((inst->flags & IRF_SIGNED) ? 2 : 1) : 1;
    } else if (op == IR_LOAD && inst->dst >= 0 && t->f->values[inst->dst].cls == IR_INT && inst->size <= 4) {
        ext = (inst->flags & IRF_SIGNED) ? 2 : 1;
    } else if (op >= IR_SDIV && op <= IR_UMOD && has_imm && inst->imm > 0 && inst->width == 64) {
        // By a constant d above 0: a remainder is smaller than d, a quotient
        // no larger than the dividend.
        uint64_t d = (uint64_t)inst->imm;
        uint8_t ea = inst->a >= 0 ? t->ext_state[t->class_of[inst->a]] : 0;
        if (op == IR_UMOD)
            ext = d <= 0x80000000ull ? 3 : d <= 0x100000000ull ? 1 : (ea & 1);
        else if (op == IR_UDIV)
            ext = (ea & 1) || inst->size == 32 ? (d >= 2 ? 3 : 1) : 0;
        else if (op == IR_SMOD)
            ext = d <= 0x80000000ull ? 2 : (ea & 2);
        else
            ext = ea & 2;
    }
    t->ext_state[c] = ext;
    int32_t ca = inst->a >= 0 ? t->class_of[inst->a] : -1;
    int32_t cb = !has_imm && inst->b >= 0 ? t->class_of[inst->b] : -1;
    uint64_t fa = ca >= 0 ? (uint64_t)t->factor[ca] : 1;
    // A constant operand is the same whether it is the immediate or a value
    // the target keeps in a register (a multiplier, on some targets).
    bool b_const = has_imm || (cb >= 0 && t->is_const[cb]);
    int64_t k_b = has_imm ? inst->imm : b_const ? t->const_value[cb] : 0;
    uint64_t factor = 1;
    if (op == IR_MUL && b_const && k_b != 0 && ca >= 0) {
        uint64_t k = abs_u64(k_b);
        factor = k > (1ull << 40) / fa ? 0 : fa * k;
    } else if (op == IR_SHL && b_const && k_b <= 39 && k_b >= 0 && ca >= 0) {
        factor = fa > ((1ull << 40) >> k_b) ? 0 : fa << k_b;
    } else if (op == IR_EXT && inst->width == 64 && ca >= 0) {
        factor = fa;
    } else if ((op == IR_ADD || op == IR_SUB) && !has_imm && ca >= 0 && cb >= 0) {
        factor = opt_gcd_u64(fa, (uint64_t)t->factor[cb]);
    } else if (op == IR_MUL && !b_const && ca >= 0 && cb >= 0) {
        uint64_t fb = (uint64_t)t->factor[cb];
        factor = fb > (1ull << 40) / fa ? 0 : fa * fb;
        // x * (x + odd): one of the two is even, wrapped or not.
        bool neighbours = (t->add_src[cb] == ca && (t->add_k[cb] & 1)) || (t->add_src[ca] == cb && (t->add_k[ca] & 1));
        if (neighbours && factor % 2 != 0) factor *= 2;
    }
    t->factor[c] = clamp_factor(factor);
    if ((op == IR_ADD || op == IR_SUB) && b_const && ca >= 0) {
        t->add_src[c] = ca;
        t->add_k[c] = op == IR_ADD ? k_b : (int64_t)(0 - (uint64_t)k_b);
    }
}

// Step 9: or of a shl and a shr of one source whose amounts add up to the width.
bool try_rotate(GvnTable* t, IrInst* inst) {
    if (inst->op != IR_OR || (inst->flags & IRF_IMM) || inst->a < 0 || inst->b < 0) return false;
    if (inst->width != 32 && inst->width != 64) return false;
    int32_t ca = t->class_of[inst->a], cb = t->class_of[inst->b];
    if (ca < 0 || cb < 0) return false;
    int32_t left = t->shift_kind[ca] == 10 ? ca : t->shift_kind[cb] == 10 ? cb : -1;
    int32_t right = t->shift_kind[ca] == 11 ? ca : t->shift_kind[cb] == 11 ? cb : -1;
    if (left < 0 || right < 0 || left == right) return false;
    if (t->shift_src[left] < 0 || t->shift_src[left] != t->shift_src[right]) return false;
    // Both shifts must work at the width of the or, or the bits they bring in differ.
    if (t->shift_width[left] != inst->width || t->shift_width[right] != inst->width) return false;
    int64_t r = t->shift_amount[right];
    if (r <= 0 || t->shift_amount[left] + r != inst->width) return false;
    int32_t src = t->shift_src[left];
    int32_t lead = t->leader[src];
    if (lead < 0 || t->class_of[lead] != src) return false;
    inst->op = IR_ROR;
    inst->a = lead;
    inst->b = -1;
    inst->imm = r;
    inst->flags = IRF_IMM;
    return true;
}

// The remainder of a by a constant that is not a power of two takes the
// quotient of a division of the same value by the same constant when one is
// available: a multiplication and a subtraction are left of its sequence.
void share_quotient(GvnTable* t, IrInst* inst) {
    int64_t m = inst->imm;
    if (!(inst->flags & IRF_IMM) || inst->cond == IR_DIVB_QUOTIENT || inst->width != 64 || inst->a < 0 ||
        inst->dst < 0 || m <= 1 || (m & (m - 1)) == 0)
        return;
    // An unsigned dividend below 2^32 and a larger constant: the remainder is the dividend.
    if (inst->op == IR_UMOD && inst->size == 32 && m > 0xFFFFFFFFll) return;
    GvnExpr e{};
    e.opword = (uint32_t)(inst->op == IR_SMOD ? IR_SDIV : IR_UDIV) | 64u << 8 | (uint32_t)inst->flags << 24;
    e.size = inst->size;
    e.a = class_of(t, inst->a);
    e.b = -1;
    e.imm = m;
    e.addr.base = e.addr.index = -1;
    GvnExpr* hit = lookup(t, &e, inst->dst);
    if (!hit) return;
    inst->b = hit->value;
    inst->cond = IR_DIVB_QUOTIENT;
}

void number_inst(GvnTable* t, IrInst* inst, bool debug) {
    IrFunc* f = t->f;
    // 1. Renaming to the leaders.
    int32_t* slots[64];
    int n = ir_inst_use_slots(inst, slots);
    for (int k = 0; k < n; k++) {
        int32_t v = *slots[k];
        if (v < 0) continue;
        int32_t c = t->class_of[v];
        if (c < 0) continue;
        int32_t lead = t->leader[c];
        if (lead >= 0 && lead != v && t->class_of[lead] == c && f->values[lead].cls == f->values[v].cls) *slots[k] = lead;
    }
    uint8_t op = inst->op;
    int64_t k = 0;
    // 1b. A constant index is part of the displacement.
    if ((op == IR_LOAD || op == IR_STORE || op == IR_LEA || op == IR_COPY || op == IR_ZERO) &&
        inst->addr.index >= 0 && const_class(t, inst->addr.index, &k)) {
        int64_t scaled, disp;
        if (!__builtin_mul_overflow(k, (int64_t)inst->addr.scale, &scaled) &&
            !__builtin_add_overflow(inst->addr.disp, scaled, &disp) && disp >= -((int64_t)1 << 31) &&
            disp < ((int64_t)1 << 31)) {
            inst->addr.disp = disp;
            inst->addr.index = -1;
            inst->addr.scale = 1;
        }
    }
    // 2. A copy of a constant.
    if (op == IR_MOV && inst->dst >= 0 && f->values[inst->dst].cls == IR_INT && const_class(t, inst->a, &k)) {
        make_imm(inst, k);
        op = IR_IMM;
    }
    bool binary = op == IR_ADD || op == IR_SUB || op == IR_MUL || op == IR_AND || op == IR_OR || op == IR_XOR ||
                  op == IR_SHL || op == IR_SHR || op == IR_SAR;
    bool compare = op == IR_SET || op == IR_BR;
    bool is_shift = op == IR_SHL || op == IR_SHR || op == IR_SAR;
    // 3. A constant second operand becomes the immediate.
    if ((binary || compare) && !(inst->flags & (IRF_IMM | IRF_FLOAT)) && inst->b >= 0 && const_class(t, inst->b, &k) &&
        t->target->imm_fits(op, inst->width, k)) {
        if (is_shift) k &= inst->width == 64 ? 63 : 31;
        inst->imm = k;
        inst->b = -1;
        inst->flags |= IRF_IMM;
    }
    // 4. Commutative operations put a constant first operand second.
    bool commutative = op == IR_ADD || op == IR_MUL || op == IR_AND || op == IR_OR || op == IR_XOR;
    if (commutative && !(inst->flags & (IRF_IMM | IRF_FLOAT)) && inst->b >= 0 && const_class(t, inst->a, &k) &&
        t->target->imm_fits(op, inst->width, k)) {
        inst->a = inst->b;
        inst->b = -1;
        inst->imm = k;
        inst->flags |= IRF_IMM;
    }
    // 5. Folding.
    int64_t folded;
    if (binary && (inst->flags & IRF_IMM) && !(inst->flags & IRF_FLOAT) && const_class(t, inst->a, &k) &&
        fold(inst, k, inst->imm, &folded)) {
        make_imm(inst, folded);
        op = IR_IMM;
    }
    // 6. A stored constant.
    if (op == IR_STORE && !(inst->flags & (IRF_IMM | IRF_FLOAT)) && const_class(t, inst->a, &k)) {
        if (t->target->imm_fits(IR_STORE, inst->size == 8 ? 64 : 32, k)) {
            inst->imm = k;
            inst->a = -1;
            inst->flags |= IRF_IMM;
        }
    }
    // 7. Extension of a constant.
    if (op == IR_EXT && const_class(t, inst->a, &k)) {
        int bits = inst->width == 64 ? 32 : inst->imm == 8 ? 8 : 16;
        uint64_t mask = (1ull << bits) - 1;
        uint64_t low = (uint64_t)k & mask;
        int64_t value = (inst->flags & IRF_SIGNED) && (low >> (bits - 1)) ? (int64_t)(low | ~mask) : (int64_t)low;
        if (inst->width != 64) value = sext32(value);
        make_imm(inst, value);
        op = IR_IMM;
    }
    // 8. Identities.
    if (binary && (inst->flags & IRF_IMM) && !(inst->flags & IRF_FLOAT)) {
        int64_t imm = inst->imm;
        if (imm == 0 && op != IR_MUL && op != IR_AND) {
            make_mov(inst, inst->a);
            op = IR_MOV;
        } else if (op == IR_MUL && imm == 1) {
            make_mov(inst, inst->a);
            op = IR_MOV;
        } else if (op == IR_MUL && imm > 1 && (imm & (imm - 1)) == 0) {
            inst->op = IR_SHL;
            inst->imm = __builtin_ctzll((uint64_t)imm);
            op = IR_SHL;
        }
    }
    // 8a. A signed division by 2^k of a known multiple of 2^k is exact: a
    // shift; the remainder of such a value by 2^k is 0.
    if ((op == IR_SDIV || op == IR_SMOD || op == IR_UMOD) && inst->a >= 0 && inst->dst >= 0 &&
        opt_power_of_two_divisor(inst) > 0 && (uint64_t)t->factor[class_of(t, inst->a)] % (uint64_t)inst->imm == 0) {
        if (op == IR_SDIV) {
            inst->op = IR_SAR;
            inst->imm = opt_power_of_two_divisor(inst);
            inst->b = -1;
            inst->cond = 0;
            inst->size = 0;
            inst->flags = IRF_IMM;
            op = IR_SAR;
        } else {
            make_imm(inst, 0);
            op = IR_IMM;
        }
    }
    // 8b. The address of a value with nothing added is that value.
    if (op == IR_LEA && inst->dst >= 0 && inst->addr.kind == IR_ADDR_VALUE && inst->addr.base >= 0 &&
        inst->addr.index < 0 && inst->addr.disp == 0) {
        make_mov(inst, inst->addr.base);
        op = IR_MOV;
    }
    // 9. Rotates.
    if (try_rotate(t, inst)) op = IR_ROR;
    // 10. Memory.
    if (op == IR_STORE) store(t, inst);
    if (ir_op_clobbers_memory(op)) invalidate_loads(t);
    // 11. Redundant extensions.
    if (op == IR_EXT && inst->width == 64 && inst->imm == 32 && inst->a >= 0) {
        int32_t c = class_of(t, inst->a);
        uint8_t need = (inst->flags & IRF_SIGNED) ? 2 : 1;
        if (t->ext_state[c] & need) {
            make_mov(inst, inst->a);
            op = IR_MOV;
        }
    }
    // 11b. A remainder by a constant the dividend was divided by before reads
    // that quotient, and only multiplies and subtracts.
    if (op == IR_SMOD || op == IR_UMOD) share_quotient(t, inst);
    // 12. Numbering of the results.
    int32_t d = inst->dst;
    if (d >= 0) {
        if (op == IR_MOV) {
            int32_t c = inst->a >= 0 ? class_of(t, inst->a) : gvn_new_class(t, d);
            set_class(t, d, c);
            int32_t lead = t->leader[c];
            if (lead < 0 || t->class_of[lead] != c) t->leader[c] = d;
        } else if (op != IR_NOP && ir_op_is_pure(op)) {
            GvnExpr e{};
            // A division's cond only says what its b holds.
            uint32_t cond = ir_op_divides(op) ? 0 : inst->cond;
            e.opword = (uint32_t)op | (uint32_t)inst->width << 8 | cond << 16 | (uint32_t)inst->flags << 24;
            e.size = inst->size;
            e.a = class_of(t, inst->a);
            e.b = (inst->flags & IRF_IMM) ? -1 : class_of(t, inst->b);
            e.imm = inst->imm;
            if (op == IR_LOAD || op == IR_LEA) e.addr = addr_key(t, &inst->addr);
            else e.addr.base = e.addr.index = -1;
            GvnExpr* hit = lookup(t, &e, d);
            if (hit && op == IR_IMM && !t->target->hoist_constants && inst->imm >= -65536 && inst->imm <= 65535) {
                // A small integer constant (one instruction) is made again
                // rather than copied: a copy would keep the first one in a
                // register all the way. A target that keeps its loops'
                // constants in registers shares them.
                set_class(t, d, t->class_of[hit->value]);
            } else if (hit) {
                int32_t reused = hit->value;
                if (debug)
                    fprintf(stderr, "gvn: v%d (op %d fl %d) -> v%d (vx %d)\n", d, op, inst->flags, reused,
                            t->ext_state[t->class_of[reused]]);
                make_mov(inst, reused);
                set_class(t, d, t->class_of[reused]);
            } else {
                int32_t c = gvn_new_class(t, d);
                class_facts(t, inst, c);
                e.value = d;
                e.value_class = c;
                e.epoch = t->epoch;
                gvn_insert_expr(t, &e);
            }
        } else {
            gvn_new_class(t, d);
        }
    }
    if (inst->dst2 >= 0) gvn_new_class(t, inst->dst2);
}

}  // namespace

void opt_gvn(IrFunc* f, const OptTarget* target) {
    opt_note_global_addresses(f);
    ir_order_blocks(f);
    int32_t* idom = ir_dominators(f);
    int32_t nb = f->block_count;
    int32_t nv = f->value_count;
    bool no_chain = getenv("CORVC_OPT_NOCHAIN") != nullptr;
    bool debug = getenv("CORVC_GVN_DBG") != nullptr;

    // Children lists of the dominator tree, in reverse postorder.
    int32_t* child_head = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    int32_t* child_next = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    for (int32_t b = 0; b < nb; b++) child_head[b] = child_next[b] = -1;
    for (int32_t k = ir_block_order_count - 1; k >= 1; k--) {
        int32_t b = ir_block_order[k];
        int32_t p = idom[b];
        if (p < 0 || p == b) continue;
        child_next[b] = child_head[p];
        child_head[p] = b;
    }
    // Definitions per value (the reset list) and predecessors per block.
    int32_t* defs = (int32_t*)xcalloc((size_t)nv + 1, sizeof(int32_t));
    int32_t* preds = (int32_t*)xcalloc((size_t)nb + 1, sizeof(int32_t));
    for (int32_t k = 0; k < ir_block_order_count; k++) {
        IrBlock* block = &f->blocks[ir_block_order[k]];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->dst >= 0) defs[inst->dst]++;
            if (inst->dst2 >= 0) defs[inst->dst2]++;
        }
        if (block->inst_count == 0) continue;
        IrInst* last = &block->insts[block->inst_count - 1];
        if (last->op == IR_JMP && last->target >= 0) preds[last->target]++;
        if (last->op == IR_BR) {
            if (last->target >= 0) preds[last->target]++;
            if (last->target_false >= 0) preds[last->target_false]++;
        }
    }
    for (int32_t b = 0; b < nb; b++) {
        // Blocks outside the order are not walked; count their definitions too.
        if (f->blocks[b].flags & 1) continue;
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            if (inst->dst >= 0) defs[inst->dst]++;
            if (inst->dst2 >= 0) defs[inst->dst2]++;
        }
    }
    int32_t* reset = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    int32_t reset_count = 0;
    for (int32_t v = 0; v < nv; v++)
        if (defs[v] > 1 || f->values[v].is_var) reset[reset_count++] = v;

    GvnTable* t = (GvnTable*)xcalloc(1, sizeof(GvnTable));
    t->f = f;
    t->target = target;
    t->class_of = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    for (int32_t v = 0; v < nv; v++) t->class_of[v] = -1;
    t->bucket_mask = 4095;
    t->heads = (int32_t*)xmalloc(4096 * sizeof(int32_t));
    for (int32_t i = 0; i < 4096; i++) t->heads[i] = -1;
    t->is_reset = (uint8_t*)xcalloc((size_t)nv + 1, 1);
    t->touched = (uint8_t*)xcalloc((size_t)nv + 1, 1);
    t->touched_list = (int32_t*)xmalloc(((size_t)reset_count + 1) * sizeof(int32_t));
    for (int32_t r = 0; r < reset_count; r++) t->is_reset[reset[r]] = 1;
    t->epoch_counter = 0;

    // Depth-first walk of the dominator tree: an entry >= 0 enters a block,
    // an entry -1 - k leaves the block saved at position k.
    struct Saved {
        int32_t exprs;
        int32_t loads;
    };
    int32_t* stack = (int32_t*)xmalloc(((size_t)nb * 2 + 2) * sizeof(int32_t));
    Saved* saved = (Saved*)xmalloc(((size_t)nb + 1) * sizeof(Saved));
    int32_t saved_count = 0;
    int32_t top = 0;
    int32_t previous = -1;
    if (ir_block_order_count > 0) stack[top++] = ir_block_order[0];
    while (top > 0) {
        int32_t entry = stack[--top];
        if (entry < 0) {
            Saved* s = &saved[-1 - entry];
            cut_back(t, s->exprs, s->loads);
            continue;
        }
        int32_t b = entry;
        saved[saved_count] = Saved{t->expr_count, t->load_count};
        t->load_mark = t->load_count;
        stack[top++] = -1 - saved_count;
        saved_count++;
        bool chain = !no_chain && preds[b] == 1 && idom[b] == previous && idom[b] != b;
        if (!chain) {
            forget_reset_values(t);
            new_epoch(t);
        }
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) number_inst(t, &block->insts[i], debug);
        previous = b;
        // Children go on the stack last first, so that the first is walked first.
        int32_t count = 0;
        for (int32_t c = child_head[b]; c >= 0; c = child_next[c]) count++;
        top += count;
        int32_t at = top - 1;
        for (int32_t c = child_head[b]; c >= 0; c = child_next[c]) stack[at--] = c;
    }
    free(saved);
    free(stack);
    free(t->loads);
    free(t->exprs);
    free(t->leader);
    free(t->members);
    free(t->is_const);
    free(t->const_value);
    free(t->shift_kind);
    free(t->shift_width);
    free(t->shift_src);
    free(t->shift_amount);
    free(t->ext_state);
    free(t->factor);
    free(t->add_src);
    free(t->add_k);
    free(t->class_of);
    free(t->heads);
    free(t->is_reset);
    free(t->touched);
    free(t->touched_list);
    free(t);
    free(reset);
    free(preds);
    free(defs);
    free(child_head);
    free(child_next);
    free(idom);
}
