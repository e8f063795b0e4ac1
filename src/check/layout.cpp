#include "check/layout.h"

#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/memory.h"
#include "base/small_stack.h"
#include "base/texts.h"
#include "check/primitives.h"

namespace {

// Sizes are worked out in 64 bits and never wrap: anything beyond the limit
// becomes this one value, which then passes unchanged through every sum.
constexpr int64_t beyond_limit = (int64_t)LAYOUT_MAX_SIZE + 1;

// ---- what layout has learnt about structs ---------------------------------------------

// Targets lay structs out in three ways: 64-bit, 32-bit with 8-byte scalars
// 4-aligned, and 32-bit with them 8-aligned.
enum { LAYOUT_KINDS = 3 };

enum { CYCLE_UNKNOWN, CYCLE_NONE, CYCLE_MEMBER };

enum { RECENT_MISSED = 16, RECENT_LOOKUPS = 32, RECENT_FINDS = 64, RECENT_FACTS = 16 };

// A name looked up for a struct or an enum, and what was found, while the
// index stays as it is. text: a copy of the name that lives as long as the
// answer (the declaration's name, or the name kept as missed).
struct RecentLookup {
    const char* name;
    const char* text;
    const Decl* struct_decl;
    const Decl* enum_decl;
};

// The same for one kind of declaration (layout_find_decl).
struct RecentFind {
    const char* name;
    const char* text;
    Decl* decl;
    DeclKind kind;
};

// One struct declaration's answers, kept until the index is built again (or
// a name that was looked up in vain is declared after all). The checker
// refuses a struct that holds itself by value, directly or through others;
// layout still answers for it, without recursing: every struct of such a
// cycle has no known size (or is too large, when one of them is), and its
// alignment is the largest that its fields reach, through the cycle too.
struct StructFacts {
    const Decl* decl;
    int64_t size[LAYOUT_KINDS];
    int64_t* offsets[LAYOUT_KINDS];   // each field's offset, up to the first one past the limit
    uint64_t order, low;              // the cycle search's visit order and lowest order reached
    uint64_t seen;                    // the last walk of precompute() that met it
    NameIndex* fields;                // field name -> first field of that name, for long structs; else null
    int32_t align[LAYOUT_KINDS];
    uint32_t placed[LAYOUT_KINDS];    // how many fields have one
    uint32_t part;                    // a cycle member: the facts of the first of its cycle found
    uint32_t local;                   // its place among its cycle's members, while they are worked out
    uint8_t cycle;                    // CYCLE_*: whether it lies on a by-value cycle
    uint8_t own_field;                // it has a field of its own type
    uint8_t on_stack;                 // the cycle search's
    uint8_t size_known;               // bit k: size[k] is known
    uint8_t align_known;              // bit k: align[k] is known
};

struct LayoutMemo {
    PtrIndex by_decl;   // Decl -> position of its StructFacts
    StructFacts* facts;
    uint64_t count, capacity;
    // Names looked up in vain: declaring one of them later could change an
    // answer given before.
    NameIndex missed;
    char** missed_names;
    uint64_t missed_count, missed_capacity;
    const char* recent_missed[RECENT_MISSED];   // copies among missed_names, or null
    RecentLookup recent_lookups[RECENT_LOOKUPS];
    RecentFind recent_finds[RECENT_FINDS];
    // The facts of the last few declarations asked about, by address.
    const Decl* recent_decls[RECENT_FACTS];
    uint64_t recent_facts[RECENT_FACTS];
    uint64_t next_order;
    uint64_t next_walk;
    bool precomputing;
    // The list whose checked answers the next build may keep (layout_cache_hand_over).
    const DeclList* handed_over;
};

LayoutMemo memo;

void memo_reset() {
    for (uint64_t i = 0; i < memo.count; i++) {
        for (int64_t* offsets : memo.facts[i].offsets) free(offsets);
        if (memo.facts[i].fields) name_index_free(memo.facts[i].fields);
        free(memo.facts[i].fields);
    }
    free(memo.facts);
    memo.facts = nullptr;
    memo.count = memo.capacity = 0;
    ptr_index_free(&memo.by_decl);
    name_index_free(&memo.missed);
    for (uint64_t i = 0; i < memo.missed_count; i++) free(memo.missed_names[i]);
    free(memo.missed_names);
    memo.missed_names = nullptr;
    memo.missed_count = memo.missed_capacity = 0;
    for (const char*& recent : memo.recent_missed) recent = nullptr;
    for (RecentLookup& recent : memo.recent_lookups) recent = RecentLookup{};
    for (RecentFind& recent : memo.recent_finds) recent = RecentFind{};
    for (const Decl*& recent : memo.recent_decls) recent = nullptr;
}

// Empty facts for a declaration met for the first time.
uint64_t new_facts(const Decl* d) {
    array_grow((void**)&memo.facts, memo.count, &memo.capacity, sizeof(StructFacts), 64);
    uint64_t i = memo.count++;
    memo.facts[i] = StructFacts{};
    memo.facts[i].decl = d;
    ptr_index_add(&memo.by_decl, d, i);
    return i;
}

// The facts of a declaration, empty at the first question. Callers keep
// positions, not pointers, across calls that may add facts.
uint64_t facts_of(const Decl* d) {
    uint64_t slot = ((uintptr_t)d / sizeof(void*)) % RECENT_FACTS;
    if (memo.recent_decls[slot] == d && d) return memo.recent_facts[slot];
    uint64_t i = ptr_index_find(&memo.by_decl, d);
    if (i == NAME_INDEX_NONE) i = new_facts(d);
    memo.recent_decls[slot] = d;
    memo.recent_facts[slot] = i;
    return i;
}

// Returns the copy of the name kept.
const char* note_missed(const char* name) {
    // The same few names (the scalar types') are missed over and over: a
    // small table of the last ones noted, by the name's address, saves
    // looking them up again. Equal texts are what counts, so a hit compares them.
    const char*& recent = memo.recent_missed[((uintptr_t)name >> 3) % RECENT_MISSED];
    if (recent && strcmp(recent, name) == 0) return recent;
    uint64_t at = name_index_find(&memo.missed, name);
    if (at != NAME_INDEX_NONE) {
        recent = memo.missed_names[at];
        return recent;
    }
    array_grow((void**)&memo.missed_names, memo.missed_count, &memo.missed_capacity, sizeof(char*), 16);
    char* copy = xstrdup(name);
    name_index_add(&memo.missed, copy, memo.missed_count);
    memo.missed_names[memo.missed_count++] = copy;
    recent = copy;
    return copy;
}

// 0, 1 or 2 for the three ways.
int layout_kind(const LayoutTarget* target) {
    if (target->pointer_bits != 32) return 0;
    return target->windows_abi & 1 ? 2 : 1;
}

}  // namespace

static TypeIndex type_index;

// Any width but 32 bits is taken for 64, as the checker takes it.
static int64_t pointer_bytes(const LayoutTarget* target) {
    return target->pointer_bits == 32 ? 4 : 8;
}

static int64_t round_up(int64_t x, int64_t a) {
    return (x + a - 1) / a * a;
}

static uint32_t name_hash(const char* name) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

static bool indexed(const Decl* d) {
    if (!d || !d->name) return false;
    return d->kind == DECL_ENUM || (d->kind == DECL_STRUCT && d->type_param_count == 0);
}

// ---- the name index -------------------------------------------------------------------

static void index_insert(Decl* d) {
    uint64_t slot = name_hash(d->name) & type_index.mask;
    while (const Decl* there = type_index.slots[slot]) {
        if (there->kind == d->kind && strcmp(there->name, d->name) == 0) return;  // the first one wins
        slot = (slot + 1) & type_index.mask;
    }
    type_index.slots[slot] = d;
}

// A new table sized for the whole list, holding all of it.
static void index_build(DeclList* decls) {
    free(type_index.slots);
    uint64_t need = 2 * (decls->count + 8);
    uint64_t capacity = 16;
    while (capacity < need) capacity *= 2;
    type_index.slots = (Decl**)xcalloc((size_t)capacity, sizeof(Decl*));
    type_index.capacity = capacity;
    type_index.mask = capacity - 1;
    for (uint64_t i = 0; i < decls->count; i++)
        if (indexed(decls->items[i])) index_insert(decls->items[i]);
    type_index.key_list = decls;
    type_index.key_count = decls->count;
    type_index.key_items = decls->items;
}

// Declarations appended to the list the index was built for are taken in,
// the table growing as a new one for the longer list would; any other change
// of the key (another list, fewer items, another item array of as many)
// builds the index anew and forgets every answer.
static void index_resync(DeclList* decls);

// Every lookup asks this first, and nearly always the list is as it was: that
// test stays inline, the rest out of line.
static inline void index_sync(DeclList* decls) {
    if (type_index.key_list == decls && type_index.key_count == decls->count &&
        type_index.key_items == (const void*)decls->items)
        return;
    index_resync(decls);
}

__attribute__((noinline)) static void index_resync(DeclList* decls) {
    for (RecentLookup& recent : memo.recent_lookups) recent = RecentLookup{};
    for (RecentFind& recent : memo.recent_finds) recent = RecentFind{};
    uint64_t first_new = type_index.key_count;
    if (type_index.key_list != decls || decls->count <= first_new || !type_index.slots) {
        memo_reset();
        index_build(decls);
        return;
    }
    if (type_index.capacity < 2 * (decls->count + 8)) {
        index_build(decls);
    } else {
        for (uint64_t i = first_new; i < decls->count; i++)
            if (indexed(decls->items[i])) index_insert(decls->items[i]);
        type_index.key_count = decls->count;
        type_index.key_items = decls->items;
    }
    for (uint64_t i = first_new; i < decls->count; i++) {
        const Decl* d = decls->items[i];
        if (indexed(d) && name_index_find(&memo.missed, d->name) != NAME_INDEX_NONE) {
            memo_reset();
            return;
        }
    }
}

// The text a kept answer checks its name against: a shared name is its own
// (it never changes or goes away), so that asking with the same shared name
// again needs no comparison; any other name is checked against `text`.
static const char* kept_text(const char* name, const char* text) {
    return text_is_shared(name) ? name : text;
}

// The struct and the enum of that name, either of them null when there is
// none, looked up with one probe: the same answers, and the same name noted
// as missed, as looking up the struct and then, when there is none, the enum.
// The answers for the last few names asked are kept until the index changes.
// The probe of the index, for a name not among the kept answers.
__attribute__((noinline)) static void probe_struct_or_enum(const char* name, const Decl** s, const Decl** e) {
    RecentLookup& recent = memo.recent_lookups[((uintptr_t)name >> 3) % RECENT_LOOKUPS];
    if (recent.name == name && strcmp(recent.text, name) == 0) {
        *s = recent.struct_decl;
        *e = recent.enum_decl;
        return;
    }
    uint64_t slot = name_hash(name) & type_index.mask;
    while (const Decl* d = type_index.slots[slot]) {
        if (!*s && d->kind == DECL_STRUCT && strcmp(d->name, name) == 0)
            *s = d;
        else if (!*e && d->kind == DECL_ENUM && strcmp(d->name, name) == 0)
            *e = d;
        if (*s && *e) break;
        slot = (slot + 1) & type_index.mask;
    }
    const char* text = *s ? (*s)->name : note_missed(name);
    recent = RecentLookup{name, kept_text(name, text), *s, *e};
}

static inline void find_struct_or_enum(DeclList* decls, const char* name, const Decl** s, const Decl** e) {
    index_sync(decls);
    *s = *e = nullptr;
    if (!name) return;
    const RecentLookup& recent = memo.recent_lookups[((uintptr_t)name >> 3) % RECENT_LOOKUPS];
    if (recent.name == name && recent.text == name) {
        *s = recent.struct_decl;
        *e = recent.enum_decl;
        return;
    }
    probe_struct_or_enum(name, s, e);
}

// The probe of the index, for a name and kind not among the kept answers.
__attribute__((noinline)) static Decl* probe_decl(const char* name, DeclKind kind) {
    RecentFind& recent = memo.recent_finds[(((uintptr_t)name >> 3) ^ (uintptr_t)kind) % RECENT_FINDS];
    if (recent.name == name && recent.kind == kind && recent.text[0] == name[0] && strcmp(recent.text, name) == 0)
        return recent.decl;
    uint64_t slot = name_hash(name) & type_index.mask;
    while (Decl* d = type_index.slots[slot]) {
        if (d->kind == kind && strcmp(d->name, name) == 0) {
            recent = RecentFind{name, kept_text(name, d->name), d, kind};
            return d;
        }
        slot = (slot + 1) & type_index.mask;
    }
    const char* missed = note_missed(name);
    recent = RecentFind{name, kept_text(name, missed), nullptr, kind};
    return nullptr;
}

Decl* layout_find_decl(DeclList* decls, const char* name, DeclKind kind) {
    index_sync(decls);
    if (!name) return nullptr;
    // The back ends ask about the same few names (the scalar types' above
    // all) once per expression: the last answers are kept, by the name's
    // address and the kind, until the index changes. A miss kept this way
    // was noted as missed when it was first looked up.
    const RecentFind& recent = memo.recent_finds[(((uintptr_t)name >> 3) ^ (uintptr_t)kind) % RECENT_FINDS];
    if (recent.name == name && recent.kind == kind && recent.text == name) return recent.decl;
    return probe_decl(name, kind);
}

void layout_cache_reset() {
    type_index.key_list = nullptr;
    type_index.key_count = 0;
    type_index.key_items = nullptr;
    memo.handed_over = nullptr;
    memo_reset();
}

void layout_cache_hand_over(const DeclList* decls) {
    memo.handed_over = decls;
}

void layout_cache_take_over(DeclList* decls) {
    bool kept = decls && memo.handed_over == decls && type_index.key_list == decls;
    memo.handed_over = nullptr;
    if (!kept) {
        layout_cache_reset();
        return;
    }
    // Declarations the checker appended after its last question are taken in
    // now, as the next lookup would.
    index_sync(decls);
}

const TypeIndex* layout_index() {
    return &type_index;
}

int32_t layout_primitive_size(const LayoutTarget* target, const char* name) {
    switch (primitive_kind(name)) {
    case PRIM_I8:
    case PRIM_U8:
    case PRIM_BOOL:
        return 1;
    case PRIM_I16:
    case PRIM_U16:
        return 2;
    case PRIM_I32:
    case PRIM_U32:
    case PRIM_F32:
        return 4;
    case PRIM_I64:
    case PRIM_U64:
    case PRIM_F64:
        return 8;
    case PRIM_USIZE:
    case PRIM_ISIZE:
        return (int32_t)pointer_bytes(target);
    case PRIM_STR:
        return (int32_t)(2 * pointer_bytes(target));
    default:
        return 0;
    }
}

static Decl* find_named(const LayoutTarget* target, const TypeRef* type, DeclKind kind) {
    if (!type || type->kind != TYPE_NAMED || !target->decls) return nullptr;
    return layout_find_decl(target->decls, type->name, kind);
}

Decl* layout_find_struct(const LayoutTarget* target, const TypeRef* type) {
    return find_named(target, type, DECL_STRUCT);
}

bool layout_is_enum(const LayoutTarget* target, const TypeRef* type) {
    return find_named(target, type, DECL_ENUM) != nullptr;
}

// ---- structs on by-value cycles ---------------------------------------------------------

// The struct a field's type holds by value (through arrays), or null.
static const Decl* held_struct(DeclList* decls, const TypeRef* t) {
    while (t && t->kind == TYPE_ARRAY) t = t->elem;
    if (!t || t->kind != TYPE_NAMED) return nullptr;
    return layout_find_decl(decls, t->name, DECL_STRUCT);
}

struct CycleFrame {
    uint64_t facts;
    uint64_t field;
};

// Finds, for the structs reachable from d that are not yet known, which lie
// on a by-value cycle: the strongly connected parts of the graph of fields
// (Tarjan's search, with work stacks of its own). A struct outside every
// cycle can never meet itself, so its answers follow from its fields'; the
// members of a cycle are worked out together.
static void find_cycles(DeclList* decls, const Decl* root) {
    SmallStack<CycleFrame> frame_stack;
    SmallStack<uint64_t> open_stack;   // visited and not yet placed in a part
    uint64_t& frame_count = frame_stack.count;
    uint64_t& open_count = open_stack.count;
    auto enter = [&](uint64_t f) {
        memo.facts[f].order = memo.facts[f].low = ++memo.next_order;
        memo.facts[f].on_stack = 1;
        frame_stack.push(CycleFrame{f, 0});
        open_stack.push(f);
    };
    enter(facts_of(root));
    while (frame_count) {
        CycleFrame* top = &frame_stack.items[frame_count - 1];
        const Decl* d = memo.facts[top->facts].decl;
        if (top->field < d->field_count) {
            const Decl* next = held_struct(decls, d->fields[top->field++].type);
            if (!next) continue;
            uint64_t here = top->facts;
            uint64_t n = facts_of(next);
            if (next == d) memo.facts[here].own_field = 1;
            StructFacts* f = &memo.facts[n];
            if (f->cycle != CYCLE_UNKNOWN) continue;
            if (f->order == 0)
                enter(n);
            else if (f->on_stack && f->order < memo.facts[here].low)
                memo.facts[here].low = f->order;
            continue;
        }
        uint64_t done = top->facts;
        frame_count--;
        StructFacts* f = &memo.facts[done];
        if (frame_count) {
            StructFacts* parent = &memo.facts[frame_stack.items[frame_count - 1].facts];
            if (f->low < parent->low) parent->low = f->low;
        }
        if (f->low != f->order) continue;
        // `done` heads a part: everything opened after it belongs to it.
        uint64_t start = open_count;
        while (open_stack.items[--start] != done) {
        }
        bool cycle = open_count - start > 1 || f->own_field;
        for (uint64_t i = start; i < open_count; i++) {
            memo.facts[open_stack.items[i]].on_stack = 0;
            memo.facts[open_stack.items[i]].cycle = cycle ? CYCLE_MEMBER : CYCLE_NONE;
            memo.facts[open_stack.items[i]].part = (uint32_t)done;
        }
        open_count = start;
    }
}

static int64_t struct_size(const LayoutTarget* target, const Decl* d);
static int32_t struct_align(const LayoutTarget* target, const Decl* d);
static int32_t align_of(const LayoutTarget* target, const TypeRef* type);
static int64_t size_of(const LayoutTarget* target, const TypeRef* type);
static int64_t place_field(const LayoutTarget* target, const Decl* d, const TypeRef* field_type,
                           int64_t field_size, int64_t* total);

static bool all_known(const StructFacts* f, int k) {
    return (f->size_known & f->align_known & (1u << k)) != 0;
}

// The member of the cycle `part` that a field's type holds by value, or
// NAME_INDEX_NONE.
static uint64_t member_held(DeclList* decls, const TypeRef* type, uint64_t part) {
    const Decl* held = held_struct(decls, type);
    if (!held) return NAME_INDEX_NONE;
    uint64_t f = facts_of(held);
    return memo.facts[f].cycle == CYCLE_MEMBER && memo.facts[f].part == part ? f : NAME_INDEX_NONE;
}

// Works out the answers of the members of one cycle at once, once every
// struct they hold outside it has its answers. A member's alignment starts
// from its fields outside the cycle and then takes the largest of the members
// it holds, passed along with a work list (alignments only grow, among a few
// powers of two). No member has a known size; all of them are too large when
// one of them could not be laid out even without its members' sizes.
static void solve_cycle(const LayoutTarget* target, const uint64_t* members, uint64_t count) {
    int k = layout_kind(target);
    uint64_t part = memo.facts[members[0]].part;
    for (uint64_t i = 0; i < count; i++) memo.facts[members[i]].local = (uint32_t)i;
    int32_t* align = (int32_t*)xcalloc(count, sizeof(int32_t));
    uint64_t* edge_start = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
    uint64_t edge_count = 0;
    // Pass 1: own alignments, and how many members each member passes its
    // alignment on to.
    for (uint64_t i = 0; i < count; i++) {
        const Decl* d = memo.facts[members[i]].decl;
        align[i] = 1;
        for (uint64_t j = 0; j < d->field_count; j++) {
            uint64_t held = member_held(target->decls, d->fields[j].type, part);
            if (held == NAME_INDEX_NONE) {
                int32_t a = align_of(target, d->fields[j].type);
                if (a > align[i]) align[i] = a;
            } else if (!d->is_packed) {
                edge_start[memo.facts[held].local + 1]++;
                edge_count++;
            }
        }
        if (d->is_packed || d->field_count == 0) align[i] = 1;
    }
    for (uint64_t i = 0; i < count; i++) edge_start[i + 1] += edge_start[i];
    uint64_t* to = (uint64_t*)xcalloc(edge_count ? edge_count : 1, sizeof(uint64_t));
    uint64_t* fill = (uint64_t*)xcalloc(count, sizeof(uint64_t));
    for (uint64_t i = 0; i < count; i++) {
        const Decl* d = memo.facts[members[i]].decl;
        if (d->is_packed) continue;
        for (uint64_t j = 0; j < d->field_count; j++) {
            uint64_t held = member_held(target->decls, d->fields[j].type, part);
            if (held == NAME_INDEX_NONE) continue;
            uint64_t from = memo.facts[held].local;
            to[edge_start[from] + fill[from]++] = i;
        }
    }
    // Pass 2: alignments along the cycle.
    uint64_t* work = (uint64_t*)xcalloc(count, sizeof(uint64_t));
    uint8_t* queued = (uint8_t*)xcalloc(count, 1);
    uint64_t work_count = 0;
    for (uint64_t i = 0; i < count; i++) {
        work[work_count++] = i;
        queued[i] = 1;
    }
    while (work_count) {
        uint64_t from = work[--work_count];
        queued[from] = 0;
        for (uint64_t e = edge_start[from]; e < edge_start[from + 1]; e++) {
            uint64_t m = to[e];
            if (align[m] >= align[from]) continue;
            align[m] = align[from];
            if (!queued[m]) {
                work[work_count++] = m;
                queued[m] = 1;
            }
        }
    }
    for (uint64_t i = 0; i < count; i++) {
        StructFacts* f = &memo.facts[members[i]];
        f->align[k] = align[i];
        f->align_known |= (uint8_t)(1u << k);
        f->size[k] = 0;
        f->size_known |= (uint8_t)(1u << k);
    }
    // Pass 3: sizes, with every member taken as unsized.
    bool too_large = false;
    for (uint64_t i = 0; i < count && !too_large; i++) {
        const Decl* d = memo.facts[members[i]].decl;
        int64_t total = 0;
        for (uint64_t j = 0; j < d->field_count && !too_large; j++) {
            int64_t s = size_of(target, d->fields[j].type);
            place_field(target, d, d->fields[j].type, s, &total);
            too_large = s == beyond_limit || total == beyond_limit;
        }
    }
    if (too_large)
        for (uint64_t i = 0; i < count; i++) memo.facts[members[i]].size[k] = beyond_limit;
    free(align);
    free(edge_start);
    free(to);
    free(fill);
    free(work);
    free(queued);
}

// Works out the answers of every struct that d reaches and that are not yet
// known, the ones it holds first, with a work stack of its own: a long chain
// of structs held by value then never recurses deeper than one step. The
// members of a cycle are lined up on `finished` as they are left; the cycle
// is worked out when the first of them entered is left, as by then every
// struct they hold outside it is known.
static void precompute(const LayoutTarget* target, const Decl* root) {
    int k = layout_kind(target);
    uint64_t walk = ++memo.next_walk;
    SmallStack<CycleFrame> frame_stack;
    uint64_t& count = frame_stack.count;
    uint64_t* finished = nullptr;
    uint64_t finished_count = 0, finished_capacity = 0;
    uint64_t r = facts_of(root);
    memo.facts[r].seen = walk;
    frame_stack.push(CycleFrame{r, 0});
    memo.precomputing = true;
    while (count) {
        CycleFrame* top = &frame_stack.items[count - 1];
        const Decl* d = memo.facts[top->facts].decl;
        if (top->field < d->field_count) {
            const Decl* next = held_struct(target->decls, d->fields[top->field++].type);
            if (!next) continue;
            uint64_t n = facts_of(next);
            StructFacts* f = &memo.facts[n];
            if (f->seen == walk || all_known(f, k)) continue;
            f->seen = walk;
            frame_stack.push(CycleFrame{n, 0});
            continue;
        }
        uint64_t left = top->facts;
        count--;
        if (memo.facts[left].cycle == CYCLE_NONE) {
            struct_size(target, d);
            struct_align(target, d);
            continue;
        }
        array_grow((void**)&finished, finished_count, &finished_capacity, sizeof(uint64_t), 16);
        finished[finished_count++] = left;
        uint64_t part = memo.facts[left].part;
        if (count && memo.facts[frame_stack.items[count - 1].facts].cycle == CYCLE_MEMBER &&
            memo.facts[frame_stack.items[count - 1].facts].part == part)
            continue;
        uint64_t start = finished_count;
        while (start && memo.facts[finished[start - 1]].part == part) start--;
        solve_cycle(target, finished + start, finished_count - start);
        finished_count = start;
    }
    memo.precomputing = false;
    free(finished);
}

// The facts of d, with its answers for this target worked out unless that is
// under way.
static uint64_t known_facts(const LayoutTarget* target, const Decl* d) {
    int k = layout_kind(target);
    uint64_t f = facts_of(d);
    if (memo.facts[f].cycle == CYCLE_UNKNOWN) find_cycles(target->decls, d);
    f = facts_of(d);
    if (!memo.precomputing && !all_known(&memo.facts[f], k)) {
        precompute(target, d);
        f = facts_of(d);
    }
    return f;
}

// ---- alignment and size -------------------------------------------------------------------

// A struct's own alignment: 1 when packed or without fields, else the largest
// alignment among its fields.
static int32_t struct_align(const LayoutTarget* target, const Decl* d) {
    uint64_t f = known_facts(target, d);
    int k = layout_kind(target);
    if (!(memo.facts[f].align_known & (1u << k))) {
        int32_t align = 1;
        if (!d->is_packed)
            for (uint64_t i = 0; i < d->field_count; i++) {
                int32_t a = align_of(target, d->fields[i].type);
                if (a > align) align = a;
            }
        f = facts_of(d);
        memo.facts[f].align[k] = align;
        memo.facts[f].align_known |= (uint8_t)(1u << k);
    }
    return memo.facts[f].align[k];
}

static int32_t align_of(const LayoutTarget* target, const TypeRef* type) {
    while (type && type->kind == TYPE_ARRAY) type = type->elem;
    if (!type) return 1;
    switch (type->kind) {
    case TYPE_POINTER:
    case TYPE_SLICE:
    case TYPE_FN:
        return (int32_t)pointer_bytes(target);
    case TYPE_NAMED: {
        if (primitive_kind(type->name) == PRIM_STR) return (int32_t)pointer_bytes(target);
        if (target->decls) {
            const Decl *d, *e;
            find_struct_or_enum(target->decls, type->name, &d, &e);
            if (d) return struct_align(target, d);
            if (e) return 4;
        }
        int32_t s = layout_primitive_size(target, type->name);
        if (s == 8 && target->pointer_bits == 32 && !(target->windows_abi & 1)) return 4;
        return s ? s : 1;
    }
    default:
        return 1;
    }
}

int32_t layout_align_of(const LayoutTarget* target, const TypeRef* type) {
    return align_of(target, type);
}

// Where the next field goes and where it ends, by the placement rule of the
// declaration: every field of a union at 0, a packed struct's fields one after
// another, other structs' fields at their alignment. Sums past the limit stay
// at beyond_limit.
static int64_t place_field(const LayoutTarget* target, const Decl* d, const TypeRef* field_type,
                           int64_t field_size, int64_t* total) {
    if (d->is_union) {
        if (field_size > *total) *total = field_size;
        return 0;
    }
    int64_t offset = d->is_packed ? *total : round_up(*total, align_of(target, field_type));
    int64_t end = offset + field_size;
    *total = end > LAYOUT_MAX_SIZE ? beyond_limit : end;
    return offset > LAYOUT_MAX_SIZE ? beyond_limit : offset;
}

// A struct's size; 0 when some field has no known size, 1 for a struct
// without fields. Every field is looked at, even after one of size 0, so that
// a type too large to lay out is never taken for one that merely has no size.
// The members of a cycle are answered by solve_cycle.
static int64_t struct_size(const LayoutTarget* target, const Decl* d) {
    uint64_t f = known_facts(target, d);
    int k = layout_kind(target);
    if (memo.facts[f].size_known & (1u << k)) return memo.facts[f].size[k];
    int64_t total = 0;
    bool unsized = false;
    int64_t size = 0;
    for (uint64_t i = 0; i < d->field_count && size != beyond_limit; i++) {
        int64_t s = size_of(target, d->fields[i].type);
        if (s == beyond_limit) size = beyond_limit;
        if (s == 0) unsized = true;
        place_field(target, d, d->fields[i].type, s, &total);
        if (total == beyond_limit) size = beyond_limit;
    }
    if (size != beyond_limit && !unsized) {
        size = round_up(total, struct_align(target, d));
        if (size > LAYOUT_MAX_SIZE) size = beyond_limit;
        if (size == 0) size = 1;
    }
    f = facts_of(d);
    memo.facts[f].size[k] = size;
    memo.facts[f].size_known |= (uint8_t)(1u << k);
    return size;
}

static int64_t size_of(const LayoutTarget* target, const TypeRef* type) {
    if (!type) return 0;
    switch (type->kind) {
    case TYPE_POINTER:
    case TYPE_FN:
        return pointer_bytes(target);
    case TYPE_SLICE:
        return 2 * pointer_bytes(target);
    case TYPE_ARRAY: {
        if (type->length < 0) return beyond_limit;  // a length of 2^63 or more
        int64_t elem = size_of(target, type->elem);
        if (elem == beyond_limit) return beyond_limit;
        if (elem == 0 || type->length == 0) return 0;
        if (type->length > LAYOUT_MAX_SIZE / elem) return beyond_limit;
        return elem * type->length;
    }
    case TYPE_NAMED:
        if (target->decls) {
            const Decl *d, *e;
            find_struct_or_enum(target->decls, type->name, &d, &e);
            if (d) return struct_size(target, d);
            if (e) return 4;
        }
        return layout_primitive_size(target, type->name);
    default:
        return 0;
    }
}

int32_t layout_size_of(const LayoutTarget* target, const TypeRef* type) {
    int64_t size = size_of(target, type);
    return size == beyond_limit ? 0 : (int32_t)size;
}

bool layout_too_large(const LayoutTarget* target, const TypeRef* type) {
    return size_of(target, type) == beyond_limit;
}

// ---- field offsets ------------------------------------------------------------------------

// The offsets of decl's fields in order, up to the first one that would lie
// past the limit; *placed tells how many. In a union every field lies at 0.
static int64_t* place_fields(const LayoutTarget* target, const Decl* decl, uint64_t* placed) {
    int64_t* offsets = (int64_t*)xcalloc(decl->field_count, sizeof(int64_t));
    int64_t total = 0;
    uint64_t i = 0;
    for (; i < decl->field_count && !decl->is_union; i++) {
        const TypeRef* type = decl->fields[i].type;
        int64_t offset = place_field(target, decl, type, size_of(target, type), &total);
        if (offset == beyond_limit) break;
        offsets[i] = offset;
    }
    *placed = decl->is_union ? decl->field_count : i;
    return offsets;
}

// The first field of that name, or NAME_INDEX_NONE.
static uint64_t field_named(NameIndex** index, const Decl* decl, const char* name) {
    if (decl->field_count <= 8) {
        for (uint64_t i = 0; i < decl->field_count; i++) {
            const char* field = decl->fields[i].name;
            if (field == name || (field && field[0] == name[0] && strcmp(field, name) == 0)) return i;
        }
        return NAME_INDEX_NONE;
    }
    if (!*index) *index = (NameIndex*)xcalloc(1, sizeof(NameIndex));
    NameIndex* fields = *index;
    if (!fields->count)
        for (uint64_t i = 0; i < decl->field_count; i++)
            if (decl->fields[i].name) name_index_add(fields, decl->fields[i].name, i);
    return name_index_find(fields, name);
}

int32_t layout_field_offset(const LayoutTarget* target, const Decl* decl, const char* name, TypeRef** out_type) {
    if (decl->kind != DECL_STRUCT || !name) return -1;
    if (target->decls) index_sync(target->decls);
    int k = layout_kind(target);
    uint64_t placed;
    int64_t* offsets;
    uint64_t f = facts_of(decl);
    if (!memo.facts[f].offsets[k]) {
        offsets = place_fields(target, decl, &placed);
        f = facts_of(decl);
        memo.facts[f].offsets[k] = offsets;
        memo.facts[f].placed[k] = (uint32_t)placed;
    }
    offsets = memo.facts[f].offsets[k];
    placed = memo.facts[f].placed[k];
    uint64_t i = field_named(&memo.facts[f].fields, decl, name);
    if (i == NAME_INDEX_NONE || i >= placed) return -1;
    if (out_type) *out_type = decl->fields[i].type;
    return (int32_t)offsets[i];
}
