// The table of built-ins and the hash that finds one by name.
#include "front/builtin_ids.h"

#include <cstring>

namespace {

// Short spellings keep each table row on one line. They are single bits of BuiltinFlag (HAND is 1,
// OS 2, WR 4, AL 8), so a row that needs two facts can join them with |.
constexpr uint8_t OS = BUILTIN_NEEDS_OS, WR = BUILTIN_WRITES, AL = BUILTIN_ALLOCATES, HAND = BUILTIN_UNREGISTERED;

}  // namespace

// Row number and BuiltinId are the same thing: builtin_name and the hash index this array by id,
// so a new built-in needs its row at exactly the position of its enumerator. Row 0 stands for
// BUILTIN_NONE and has an empty name. Parameters a row doesn't list are null, and param_count is
// written by hand beside them, so the two must be changed together. The extern declaration in the
// header gives the array external linkage, which a constexpr object would not have by itself.
constexpr BuiltinInfo builtin_table[BUILTIN_COUNT] = {
    {"", nullptr, 0, 0, {}},
    {"print_i32", nullptr, 1, WR, {"i32"}},
    {"print_i64", nullptr, 1, WR, {"i64"}},
    {"print_f64", nullptr, 1, WR, {"f64"}},
    {"print_bool", nullptr, 1, WR, {"bool"}},
    {"print_str", nullptr, 1, WR, {"str"}},
    {"file_open", "*u8", 2, OS, {"str", "str"}},
    {"file_close", nullptr, 1, OS, {"*u8"}},
    {"file_read_byte", "i32", 1, OS, {"*u8"}},
    {"file_write_byte", nullptr, 2, OS, {"*u8", "u8"}},
    {"file_write_str", nullptr, 2, OS, {"*u8", "str"}},
    {"stdin_read_byte", "i32", 0, OS, {}},
    {"alloc", "*u8", 1, AL, {"u64"}},
    {"dealloc", nullptr, 1, 0, {"*u8"}},
    {"realloc_mem", "*u8", 2, AL, {"*u8", "u64"}},
    {"str_from_bytes", "str", 2, 0, {"*u8", "u64"}},
    {"str_len", "u64", 1, 0, {"str"}},
    {"__os_write", "i64", 3, 0, {"i64", "*u8", "i64"}},
    {"__os_read", "i64", 3, 0, {"i64", "*u8", "i64"}},
    {"__os_open", "i64", 3, 0, {"*u8", "i64", "i64"}},
    {"__os_close", "i64", 1, 0, {"i64"}},
    {"__os_std", "i64", 1, 0, {"i64"}},
    {"__os_args", "*u8", 0, 0, {}},
    {"__os_kind", "i64", 0, 0, {}},
    {"target_windows", "bool", 0, 0, {}},
    {"target_linux", "bool", 0, 0, {}},
    {"target_64bit", "bool", 0, 0, {}},
    {"target_freestanding", "bool", 0, 0, {}},
    {"target_arm64", "bool", 0, 0, {}},
    {"target_android", "bool", 0, 0, {}},
    {"__rt_program_entry", "*u8", 0, 0, {}},
    {"boot_magic", "u32", 0, 0, {}},
    {"boot_info", "usize", 0, 0, {}},
    {"__rt_chain_data", "*i64", 0, 0, {}},
    {"__rt_data_start", "usize", 0, 0, {}},
    {"__rt_data_end", "usize", 0, 0, {}},
    {"str_ptr", "*u8", 1, 0, {"str"}},
    {"str_concat", "str", 2, AL, {"str", "str"}},
    {"str_free", nullptr, 1, 0, {"str"}},
    {"arg_count", "i32", 0, OS, {}},
    {"arg_at", "str", 1, OS, {"i32"}},
    {"stdout_handle", "*u8", 0, OS, {}},
    {"stderr_handle", "*u8", 0, OS, {}},
    {"stdin_eof", "bool", 0, OS, {}},
    {"wrap_add", "i64", 2, 0, {"i64", "i64"}},
    {"wrap_sub", "i64", 2, 0, {"i64", "i64"}},
    {"wrap_mul", "i64", 2, 0, {"i64", "i64"}},
    {"bit_and", "i64", 2, 0, {"i64", "i64"}},
    {"bit_or", "i64", 2, 0, {"i64", "i64"}},
    {"bit_xor", "i64", 2, 0, {"i64", "i64"}},
    {"shift_left", "i64", 2, 0, {"i64", "i64"}},
    {"shift_right", "i64", 2, 0, {"i64", "i64"}},
    {"bit_not", "i64", 1, 0, {"i64"}},
    {"syscall0", "i64", 1, 0, {"i64"}},
    {"syscall1", "i64", 2, 0, {"i64", "i64"}},
    {"syscall2", "i64", 3, 0, {"i64", "i64", "i64"}},
    {"syscall3", "i64", 4, 0, {"i64", "i64", "i64", "i64"}},
    {"syscall4", "i64", 5, 0, {"i64", "i64", "i64", "i64", "i64"}},
    {"syscall5", "i64", 6, 0, {"i64", "i64", "i64", "i64", "i64", "i64"}},
    {"syscall6", "i64", 7, 0, {"i64", "i64", "i64", "i64", "i64", "i64", "i64"}},
    {"peek8", "u8", 1, 0, {"u64"}},
    {"poke8", nullptr, 2, 0, {"u64", "u8"}},
    {"peek16", "u16", 1, 0, {"u64"}},
    {"poke16", nullptr, 2, 0, {"u64", "u16"}},
    {"peek32", "u32", 1, 0, {"u64"}},
    {"poke32", nullptr, 2, 0, {"u64", "u32"}},
    {"peek64", "u64", 1, 0, {"u64"}},
    {"poke64", nullptr, 2, 0, {"u64", "u64"}},
    {"asm", nullptr, 1, 0, {"str"}},
    {"asm_bytes", nullptr, 0, 0, {}},
    {"embed", nullptr, 0, 0, {}},
    {"atomic_load", "u64", 1, 0, {"*u64"}},
    {"atomic_store", "u64", 2, 0, {"*u64", "u64"}},
    {"atomic_swap", "u64", 2, 0, {"*u64", "u64"}},
    {"atomic_add", "u64", 2, 0, {"*u64", "u64"}},
    {"atomic_compare_swap", "u64", 3, 0, {"*u64", "u64", "u64"}},
    {"atomic_fence", nullptr, 0, 0, {}},
    {"cpu_relax", nullptr, 0, 0, {}},
    {"__os_mem_get", "*u8", 1, 0, {"u64"}},
    {"__os_mem_put", nullptr, 1, 0, {"*u8"}},
    {"__os_exit", nullptr, 1, 0, {"i64"}},
    {"thread_start", "u64", 2, 0, {"fn(*u8): i64", "*u8"}},
    {"thread_wait", "i64", 1, 0, {"u64"}},
    {"android_activity", "*u8", 0, 0, {}},
    {"android_window", "*u8", 0, 0, {}},
    {"android_input_queue", "*u8", 0, 0, {}},
    {"android_status", "i64", 0, 0, {}},
    {"android_window_use", nullptr, 1, 0, {"*u8"}},
    {"android_queue_use", nullptr, 1, 0, {"*u8"}},
    {"android_before_error_screen", nullptr, 1, 0, {"fn()"}},
    {"halt", nullptr, 1, 0, {"str"}},
    {"str_from_f64", "str", 1, AL, {"f64"}},
    {"sqrt_f64", "f64", 1, 0, {"f64"}},
    {"floor_f64", "f64", 1, 0, {"f64"}},
    {"ceil_f64", "f64", 1, 0, {"f64"}},
    {"round_f64", "f64", 1, 0, {"f64"}},
    {"fmod_f64", "f64", 2, 0, {"f64", "f64"}},
    {"sin_f64", "f64", 1, 0, {"f64"}},
    {"cos_f64", "f64", 1, 0, {"f64"}},
    {"tan_f64", "f64", 1, 0, {"f64"}},
    {"asin_f64", "f64", 1, 0, {"f64"}},
    {"acos_f64", "f64", 1, 0, {"f64"}},
    {"atan_f64", "f64", 1, 0, {"f64"}},
    {"atan2_f64", "f64", 2, 0, {"f64", "f64"}},
    {"exp_f64", "f64", 1, 0, {"f64"}},
    {"log_f64", "f64", 1, 0, {"f64"}},
    {"log10_f64", "f64", 1, 0, {"f64"}},
    {"pow_f64", "f64", 2, 0, {"f64", "f64"}},
    {"port_in8", "u8", 1, HAND, {"u16"}},
    {"port_in16", "u16", 1, HAND, {"u16"}},
    {"port_in32", "u32", 1, HAND, {"u16"}},
    {"port_out8", nullptr, 2, HAND, {"u16", "u8"}},
    {"port_out16", nullptr, 2, HAND, {"u16", "u16"}},
    {"port_out32", nullptr, 2, HAND, {"u16", "u32"}},
};

namespace {

// FNV-1a over the name's bytes.
constexpr uint32_t name_hash(const char* name) {
    // Each byte is XORed in before the multiplication, and the product wraps modulo 2^32. The cast
    // to uint8_t keeps bytes above 127 from being sign-extended where char is signed, so a name
    // hashes alike on every platform. For "a", the result is 0xE40C292C, which modulo 512 gives
    // slot 300.
    uint32_t h = 2166136261u;
    for (; *name; name++) h = (h ^ (uint8_t)*name) * 16777619u;
    return h;
}

enum { SLOTS = 512 };
// The free slots are what end a probe for an unknown name, so the table must never fill up. With
// BUILTIN_COUNT at 114, the test is 512 >= 228.
static_assert(SLOTS >= 2 * BUILTIN_COUNT, "the hash keeps at least half its slots free");

struct BuiltinHash {
    // One byte is enough because BuiltinId itself is a uint8_t.
    uint8_t slots[SLOTS];   // a BuiltinId, or BUILTIN_NONE for an empty slot
};

// Stands in for strcmp, which can't be called in a constant expression. The loop stops at the
// first difference or at the end of a, and the last comparison decides: "ab" against "abc" stops
// at the terminator against 'c' and gives false. Neither argument may be null.
constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// Fills the slots by linear probing: a name whose slot is taken goes to the next one, wrapping
// from 511 to 0. Value initialization makes every slot 0, which is BUILTIN_NONE, and so marks it
// empty. The loop starts at 1 because entering row 0 would store that same 0.
constexpr BuiltinHash build_hash() {
    BuiltinHash hash{};
    for (int id = 1; id < BUILTIN_COUNT; id++) {
        uint32_t at = name_hash(builtin_table[id].name) % SLOTS;
        while (hash.slots[at]) at = (at + 1) % SLOTS;
        hash.slots[at] = (uint8_t)id;
    }
    return hash;
}

// Computed at compile time, so lookups work even from another file's static initializers, with no
// setup call.
constexpr BuiltinHash builtin_hash = build_hash();

// Every id's row carries a distinct name, and the hash finds each one.
constexpr bool table_sound() {
    for (int id = 1; id < BUILTIN_COUNT; id++) {
        // An empty name has to be refused first: it would match row 0's name at any empty slot,
        // and the search below would stop there.
        if (!builtin_table[id].name[0]) return false;
        uint32_t at = name_hash(builtin_table[id].name) % SLOTS;
        while (!same_text(builtin_table[builtin_hash.slots[at]].name, builtin_table[id].name)) at = (at + 1) % SLOTS;
        // Catches duplicates. If ids 5 and 9 shared a name, 5 would have been entered first on the
        // same probe path, so the search for 9 would stop at 5 and fail here.
        if (builtin_hash.slots[at] != id) return false;
    }
    return true;
}
static_assert(table_sound(), "built-in names must be distinct");

// The rows stand in the enum's order: each group's first and last row.
static_assert(same_text(builtin_table[BUILTIN_PRINT_I32].name, "print_i32") &&
                  same_text(builtin_table[BUILTIN_STDIN_READ_BYTE].name, "stdin_read_byte") &&
                  same_text(builtin_table[BUILTIN_STR_LEN].name, "str_len") &&
                  same_text(builtin_table[BUILTIN_OS_KIND].name, "__os_kind") &&
                  same_text(builtin_table[BUILTIN_TARGET_ANDROID].name, "target_android") &&
                  same_text(builtin_table[BUILTIN_RT_DATA_END].name, "__rt_data_end") &&
                  same_text(builtin_table[BUILTIN_STDIN_EOF].name, "stdin_eof") &&
                  same_text(builtin_table[BUILTIN_BIT_NOT].name, "bit_not") &&
                  same_text(builtin_table[BUILTIN_SYSCALL6].name, "syscall6") &&
                  same_text(builtin_table[BUILTIN_POKE64].name, "poke64") &&
                  same_text(builtin_table[BUILTIN_EMBED].name, "embed") &&
                  same_text(builtin_table[BUILTIN_CPU_RELAX].name, "cpu_relax") &&
                  same_text(builtin_table[BUILTIN_OS_EXIT].name, "__os_exit") &&
                  same_text(builtin_table[BUILTIN_THREAD_WAIT].name, "thread_wait") &&
                  same_text(builtin_table[BUILTIN_STR_FROM_F64].name, "str_from_f64") &&
                  same_text(builtin_table[BUILTIN_POW_F64].name, "pow_f64") &&
                  same_text(builtin_table[BUILTIN_PORT_OUT32].name, "port_out32"),
              "the table's rows follow BuiltinId");

}  // namespace

// Follows the same probe path as build_hash, so the hash, the step and the wrap must stay equal in
// both. The match is exact and case-sensitive. The port built-ins are found too, although they are
// flagged as unregistered.
BuiltinId builtin_find(const char* name) {
    // Both name_hash and strcmp would read through the null pointer.
    if (!name) return BUILTIN_NONE;
    for (uint32_t at = name_hash(name) % SLOTS;; at = (at + 1) % SLOTS) {
        uint8_t id = builtin_hash.slots[at];
        // An empty slot means no later slot on this path can hold the name, and its content is
        // already the BUILTIN_NONE to return. Testing it first also keeps row 0's empty name out
        // of the comparison, though an empty name gives BUILTIN_NONE either way.
        if (id == BUILTIN_NONE || strcmp(builtin_table[id].name, name) == 0) return (BuiltinId)id;
    }
}
