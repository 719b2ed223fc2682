#pragma once

// The settings table: an ordered list of KEY=VALUE entries, loaded from and
// saved to the settings file. Entries the form does not handle are carried
// through a save unchanged and in their order.

#include <stdint.h>
#include <stdio.h>

struct settings_t;

// An empty table, or null when memory runs out.
settings_t* settings_new(void);
// The entries of the file at `path`, or null when it cannot be read.
settings_t* settings_load(const char* path);
// The entries of an open stream; null when reading fails.
settings_t* settings_read(FILE* stream);
void settings_free(settings_t* settings);

size_t settings_count(const settings_t* settings);
// The value of `key` (valid until the table changes), or null when absent.
const char* settings_get(const settings_t* settings, const char* key);
// The value of `key` read as a decimal number; 0 when absent or not a number.
int64_t settings_get_int(const settings_t* settings, const char* key);
// Appends an entry; false when the key is empty, starts with "#", holds "=", a
// line end or surrounding blanks, when the value holds a line end, or when
// memory runs out.
bool settings_put(settings_t* settings, const char* key, const char* value);
bool settings_put_int(settings_t* settings, const char* key, int64_t value);
// Removes every entry of `key`; returns how many were removed.
size_t settings_remove(settings_t* settings, const char* key);
// Writes the table as KEY=VALUE lines.
bool settings_write(const settings_t* settings, FILE* stream);
// Writes the table as KEY=VALUE lines to a new file at `path` and flushes it
// to disk. The file's mode is 0666 less the process's file-creation mask.
bool settings_save(const settings_t* settings, const char* path);
