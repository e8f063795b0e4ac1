#include "tests/fuzz/link_entry.h"

#include "codegen/backend.h"
#include "link/static_lib.h"
#include "x64/x64.h"

// At most this many of the objects' symbols are asked for.
constexpr uint64_t NEEDED_SYMBOLS = 12;

void fuzz_link_one(const uint8_t* data, size_t size) {
    X64Gen gen{};
    gen.exit_import = -1;
    // A few MB are enough for any input the fuzzer makes; more would only
    // spend its memory on zero bytes.
    gen.slink.index.size_limit = 4ull << 20;
    buf_emit_bytes(&gen.code, 1, 0xCC);
    gen.exit_jump_pos = x64_emit_jmp_placeholder(&gen);
    static_link_data_zeros(&gen, 64);
    ar_read_library(&gen, &gen.slink, "fuzz.a", data, size, 1, 1);
    StaticLink* link = &gen.slink;
    for (uint64_t i = 0; i < link->object_count && !gen.failed && link->static_symbol_count < NEEDED_SYMBOLS; i++) {
        const ObjectFile* object = &link->objects[i];
        uint64_t count = elf_obj_symbol_count(object);
        for (uint64_t k = 1; k < count && link->static_symbol_count < NEEDED_SYMBOLS; k++) {
            ElfSymbol s = elf_obj_symbol(object, k);
            uint8_t binding = (uint8_t)(s.info >> 4);
            const char* name = elf_obj_symbol_name(object, k);
            if ((binding == ELF_STB_GLOBAL || binding == ELF_STB_WEAK) && s.section != ELF_SHN_UNDEF && name[0])
                static_lib_add_symbol(link, name, 1, 1, "fuzz.cv");
        }
    }
    if (!gen.failed && link->static_symbol_count) {
        x64_link_static_libraries(&gen);
        gen.import_slots_address = 0x900000;
        if (!gen.failed) x64_apply_fixups(&gen, 0x401000, 0x600000);
    }
    x64_gen_free(&gen);
    backend_clear_report();
}
