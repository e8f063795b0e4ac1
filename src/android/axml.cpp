/*
 * Keeps a manifest as a flat run of start and end records and turns it into one binary XML
 * document. Callers append the records in document order, add attributes through the pointer a
 * start record hands back, and then call axml_write once. It walks the records twice: first to
 * gather the strings into a pool, then to write chunks that refer to those strings by index. The
 * pool is already in the output by the second walk, so interning must then find its text and add
 * nothing. Sizes that are not known in advance go out as zero and are filled in later.
 */
#include "android/axml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "android/apk_buf.h"

namespace {

constexpr const char* ANDROID_NS_URI = "http://schemas.android.com/apk/res/android";
// The index that stands for no string: no namespace, no comment or no raw value.
constexpr uint32_t NONE = 0xffffffffu;
// A string stops growing once it has this many UTF-16 units.
constexpr int MAX_UNITS = 1020;

// Overwrites four bytes that are already in the buffer, low byte first, so a size or offset can be
// filled in once the data it measures has been written.
void put_u32_at(ByteBuf* buf, uint64_t pos, uint32_t v) {
    for (int i = 0; i < 4; i++) buf->data[pos + i] = (uint8_t)(v >> (8 * i));
}

// UTF-8 text as UTF-16 units into units (room for MAX_UNITS + 1); their count.
int to_utf16(const char* text, uint16_t* units) {
    const uint8_t* p = (const uint8_t*)text;
    int n = 0;
    while (*p && n < MAX_UNITS) {
        uint32_t lead = *p++;
        // The lead byte tells how many bytes follow, and the mask below keeps its payload bits:
        // 0xE2 is under 0xF0, so two more bytes follow and 0x02 is kept.
        int more = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        uint32_t cp = more == 0 ? lead : more == 1 ? lead & 0x1F : more == 2 ? lead & 0x0F : lead & 0x07;
        bool cut = false;
        for (int k = 0; k < more; k++) {
            // Text that ends inside a sequence must not be read past its terminator; the bits
            // gathered so far become one unit.
            if (!*p) {
                cut = true;
                break;
            }
            cp = cp << 6 | (*p++ & 0x3F);
        }
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00. A pair begun at 1,019 units ends at 1,021, one more than the
        // loop's limit.
        if (!cut && cp > 0xFFFF && cp <= 0x10FFFF) {
            cp -= 0x10000;
            units[n++] = (uint16_t)(0xD800 | (cp >> 10));
            units[n++] = (uint16_t)(0xDC00 | (cp & 0x3FF));
        } else {
            units[n++] = (uint16_t)cp;
        }
    }
    return n;
}

// The size covers the whole chunk, these eight bytes included. Callers that do not know it yet
// pass 0 and patch the word four bytes into the chunk.
void put_chunk_header(ByteBuf* buf, uint16_t type, uint16_t header_size, uint32_t size) {
    apk_buf_put_u16(buf, type);
    apk_buf_put_u16(buf, header_size);
    apk_buf_put_u32(buf, size);
}

// Collects the distinct resource ids of every record, ascending, with the
// name of the first attribute that carries each.
int32_t collect_resource_ids(const ManifestTable* table, uint32_t* ids, const char** names) {
    int32_t count = 0;
    for (int32_t r = 0; r < table->count; r++) {
        const ManifestElement* e = &table->records[r];
        for (int32_t a = 0; a < e->attr_count; a++) {
            uint32_t id = e->attrs[a].resource_id;
            if (!id) continue;
            bool seen = false;
            for (int32_t k = 0; k < count && !seen; k++) seen = ids[k] == id;
            if (seen) continue;
            // Tested only for an id not met before, so repeated ids still pass when the table is
            // full.
            if (count == AXML_MAX_RESOURCE_IDS) apk_manifest_overflow("attribute names");
            ids[count] = id;
            names[count] = e->attrs[a].name;
            count++;
        }
    }
    // Insertion sort: at most 64 ids.
    for (int32_t i = 1; i < count; i++) {
        // Names move together with their ids because both arrays share one index: ids 7, 9, 3 end
        // as 3, 7, 9, each still beside its name.
        uint32_t id = ids[i];
        const char* name = names[i];
        int32_t j = i - 1;
        while (j >= 0 && ids[j] > id) {
            ids[j + 1] = ids[j];
            names[j + 1] = names[j];
            j--;
        }
        ids[j + 1] = id;
        names[j + 1] = name;
    }
    return count;
}

}  // namespace

void apk_manifest_overflow(const char* what) {
    fprintf(stderr, "corvc: internal error: the Android manifest has too many %s\n", what);
    exit(70);
}

// The table never moves its records here, so the returned pointer stays good while later records
// are added.
ManifestElement* apk_manifest_start(ManifestTable* table, const char* name) {
    if (table->count == AXML_MAX_ELEMENTS) apk_manifest_overflow("elements");
    ManifestElement* e = &table->records[table->count++];
    e->name = name;
    e->attr_count = 0;
    e->is_end = 0;
    return e;
}

void apk_manifest_attr(ManifestElement* element, const ManifestAttr& attr) {
    if (element->attr_count == AXML_MAX_ATTRS) apk_manifest_overflow("attributes on one element");
    element->attrs[element->attr_count++] = attr;
}

// End records take places in the same table, so an element with both its records uses two of the
// 160.
void apk_manifest_end(ManifestTable* table, const char* name) {
    if (table->count == AXML_MAX_ELEMENTS) apk_manifest_overflow("elements");
    ManifestElement* e = &table->records[table->count++];
    e->name = name;
    e->attr_count = 0;
    e->is_end = 1;
}

// Compares contents, not pointers, so equal texts share one index. The pool keeps the pointer
// itself, so the text must outlive it.
int32_t axml_intern(StringPool* pool, const char* text) {
    for (int32_t i = 0; i < pool->count; i++)
        if (strcmp(pool->strings[i], text) == 0) return i;
    if (pool->count == AXML_MAX_STRINGS) apk_manifest_overflow("strings");
    pool->strings[pool->count] = text;
    return pool->count++;
}

void axml_put_string_pool(ByteBuf* buf, const char* const* strings, int32_t count) {
    uint64_t start = buf->length;
    put_chunk_header(buf, 0x0001, 28, 0);
    apk_buf_put_u32(buf, (uint32_t)count);
    apk_buf_put_u32(buf, 0);   // styles
    apk_buf_put_u32(buf, 0);   // flags: UTF-16, not sorted
    // The strings begin after the 28-byte header and one 4-byte offset per string: for 3 strings,
    // at byte 40 of the chunk.
    apk_buf_put_u32(buf, 28 + 4 * (uint32_t)count);
    apk_buf_put_u32(buf, 0);   // styles start
    uint64_t offsets = buf->length;
    // Reserves the offset table, since an offset is known only when its string is reached.
    for (int32_t i = 0; i < count; i++) apk_buf_put_u32(buf, 0);
    uint64_t strings_start = buf->length;
    uint16_t units[MAX_UNITS + 2];
    for (int32_t i = 0; i < count; i++) {
        put_u32_at(buf, offsets + 4 * (uint64_t)i, (uint32_t)(buf->length - strings_start));
        int n = to_utf16(strings[i], units);
        // One 16-bit length is enough because to_utf16 stops far below 0x8000 units. "ab" takes 8
        // bytes: length, two units and the closing zero.
        apk_buf_put_u16(buf, (uint16_t)n);
        for (int k = 0; k < n; k++) apk_buf_put_u16(buf, units[k]);
        apk_buf_put_u16(buf, 0);
    }
    // Chunks must end on a 4-byte boundary. Strings have an even byte count, so at most two zeros
    // are added, and the chunk size below includes them.
    while ((buf->length - start) % 4) {
        uint8_t zero = 0;
        apk_buf_append(buf, &zero, 1);
    }
    put_u32_at(buf, start + 4, (uint32_t)(buf->length - start));
}

int axml_compare_attrs(const void* a, const void* b) {
    const ManifestAttr* x = (const ManifestAttr*)a;
    const ManifestAttr* y = (const ManifestAttr*)b;
    // Ids are compared, not subtracted, since the difference of two unsigned ids need not fit an
    // int.
    if (x->resource_id && y->resource_id) return x->resource_id < y->resource_id ? -1 : x->resource_id > y->resource_id;
    if (x->resource_id) return -1;
    if (y->resource_id) return 1;
    return strcmp(x->name, y->name);
}

void axml_write(ManifestTable* table, ByteBuf* out) {
    // Android matches attributes against ascending ids, so they must be in order before they are
    // written.
    for (int32_t r = 0; r < table->count; r++) {
        ManifestElement* e = &table->records[r];
        if (!e->is_end && e->attr_count > 1)
            qsort(e->attrs, (size_t)e->attr_count, sizeof(ManifestAttr), axml_compare_attrs);
    }
    uint32_t ids[AXML_MAX_RESOURCE_IDS];
    const char* id_names[AXML_MAX_RESOURCE_IDS];
    int32_t id_count = collect_resource_ids(table, ids, id_names);

    // Pool index k and resource-map entry k name the same attribute.
    StringPool pool{};
    // Added directly, ahead of all other strings, so that nothing shifts these indexes. At most 64
    // names go into 256 places, so no limit check is needed.
    for (int32_t k = 0; k < id_count; k++) pool.strings[pool.count++] = id_names[k];
    uint32_t prefix = (uint32_t)axml_intern(&pool, "android");
    uint32_t uri = (uint32_t)axml_intern(&pool, ANDROID_NS_URI);
    for (int32_t r = 0; r < table->count; r++) {
        const ManifestElement* e = &table->records[r];
        axml_intern(&pool, e->name);
        for (int32_t a = 0; a < e->attr_count; a++) {
            // A name with an id is already in the pool from the loop above. Later lookups go by
            // text, so an id must carry the same name wherever it is used.
            if (!e->attrs[a].resource_id) axml_intern(&pool, e->attrs[a].name);
            if (e->attrs[a].value_type == AXML_STRING) axml_intern(&pool, e->attrs[a].string_value);
        }
    }

    put_chunk_header(out, 0x0003, 8, 0);
    axml_put_string_pool(out, pool.strings, pool.count);
    put_chunk_header(out, 0x0180, 8, 8 + 4 * (uint32_t)id_count);
    for (int32_t k = 0; k < id_count; k++) apk_buf_put_u32(out, ids[k]);

    put_chunk_header(out, 0x0100, 16, 24);
    apk_buf_put_u32(out, 1);
    apk_buf_put_u32(out, NONE);
    apk_buf_put_u32(out, prefix);
    apk_buf_put_u32(out, uri);
    for (int32_t r = 0; r < table->count; r++) {
        const ManifestElement* e = &table->records[r];
        uint32_t name = (uint32_t)axml_intern(&pool, e->name);
        if (e->is_end) {
            put_chunk_header(out, 0x0103, 16, 24);
            // Stands in for a source line number: the namespace start has 1, record r has r + 2,
            // and the namespace end follows the last record.
            apk_buf_put_u32(out, (uint32_t)r + 2);
            apk_buf_put_u32(out, NONE);
            apk_buf_put_u32(out, NONE);
            apk_buf_put_u32(out, name);
            continue;
        }
        // 16 header bytes, 20 for the element's fixed part and 20 per attribute: two attributes
        // make 76.
        put_chunk_header(out, 0x0102, 16, 36 + 20 * (uint32_t)e->attr_count);
        apk_buf_put_u32(out, (uint32_t)r + 2);
        apk_buf_put_u32(out, NONE);
        apk_buf_put_u32(out, NONE);
        apk_buf_put_u32(out, name);
        // The first 20 is the distance from the fixed part to the attributes, the second the size
        // of one attribute. The three zeros after the count say that no attribute is marked as id,
        // class or style.
        apk_buf_put_u16(out, 20);
        apk_buf_put_u16(out, 20);
        apk_buf_put_u16(out, (uint16_t)e->attr_count);
        apk_buf_put_u16(out, 0);
        apk_buf_put_u16(out, 0);
        apk_buf_put_u16(out, 0);
        for (int32_t a = 0; a < e->attr_count; a++) {
            const ManifestAttr* at = &e->attrs[a];
            bool is_string = at->value_type == AXML_STRING;
            // A string's value is its pool index, written both as raw text and as typed data.
            // Other types have no raw text, and a boolean's -1 becomes 0xffffffff.
            uint32_t value = is_string ? (uint32_t)axml_intern(&pool, at->string_value) : (uint32_t)at->int_value;
            apk_buf_put_u32(out, at->resource_id ? uri : NONE);
            apk_buf_put_u32(out, (uint32_t)axml_intern(&pool, at->name));
            apk_buf_put_u32(out, is_string ? value : NONE);
            apk_buf_put_u16(out, 8);
            uint8_t zero_and_type[2] = {0, (uint8_t)at->value_type};
            apk_buf_append(out, zero_and_type, 2);
            apk_buf_put_u32(out, value);
        }
    }
    put_chunk_header(out, 0x0101, 16, 24);
    apk_buf_put_u32(out, (uint32_t)table->count + 2);
    apk_buf_put_u32(out, NONE);
    apk_buf_put_u32(out, prefix);
    apk_buf_put_u32(out, uri);
    // The document's own size can be filled in only now. Offset 4 is right only because out was
    // empty at the start.
    put_u32_at(out, 4, (uint32_t)out->length);
}
