// Android's binary XML, as the package's AndroidManifest.xml: a fixed table of
// element records with their attributes, written as one document with its
// string pool and resource map.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/bytebuf.h"

constexpr int AXML_MAX_ELEMENTS = 160;
constexpr int AXML_MAX_ATTRS = 16;
constexpr int AXML_MAX_STRINGS = 256;
constexpr int AXML_MAX_RESOURCE_IDS = 64;

// Android value types of an attribute.
enum : uint32_t {
    AXML_REFERENCE = 0x01,
    AXML_STRING = 0x03,
    AXML_INT_DEC = 0x10,
    AXML_INT_HEX = 0x11,
    AXML_BOOLEAN = 0x12,
};

struct ManifestAttr {
    const char* name;       // borrowed
    uint32_t resource_id;   // the framework's id of the attribute, 0 for none
    uint32_t value_type;
    int32_t int_value;      // every type but a string (booleans: 0 or -1)
    const char* string_value;   // AXML_STRING (borrowed)
};

struct ManifestElement {
    const char* name;   // borrowed
    ManifestAttr attrs[AXML_MAX_ATTRS];
    int32_t attr_count;
    uint8_t is_end;     // the record closes the element of that name
};

struct ManifestTable {
    ManifestElement* records;   // AXML_MAX_ELEMENTS, zeroed
    int32_t count;
};

struct StringPool {
    const char* strings[AXML_MAX_STRINGS];   // borrowed
    int32_t count;
};

// Prints "corvc: internal error: the Android manifest has too many <what>"
// and ends the process with status 70.
[[noreturn]] void apk_manifest_overflow(const char* what);

// Appends a start record without attributes; its place for apk_manifest_attr.
ManifestElement* apk_manifest_start(ManifestTable* table, const char* name);
void apk_manifest_attr(ManifestElement* element, const ManifestAttr& attr);
void apk_manifest_end(ManifestTable* table, const char* name);

// The pool index of text, appending it when it is not there yet.
int32_t axml_intern(StringPool* pool, const char* text);
// Appends a string pool chunk of UTF-16 strings.
void axml_put_string_pool(ByteBuf* buf, const char* const* strings, int32_t count);
// Attributes with resource ids by id, then those without by name.
int axml_compare_attrs(const void* a, const void* b);
// Writes the whole document into the empty out; sorts each start record's
// attributes on the way.
void axml_write(ManifestTable* table, ByteBuf* out);
