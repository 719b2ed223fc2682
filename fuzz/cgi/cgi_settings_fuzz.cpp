// Settings file text into the settings table and back: what is written once
// reads back to the same table and is written again byte for byte.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "settings.h"

namespace {

std::string writeText(const settings_t* settings) {
    char* buffer = NULL;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (!settings_write(settings, stream)) {
        abort();
    }
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

settings_t* readText(const void* data, size_t size) {
    FILE* stream = fmemopen(const_cast<void*>(data), size, "r");
    if (!stream) {
        abort();
    }
    settings_t* settings = settings_read(stream);
    fclose(stream);
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    settings_t* first = readText(data, size);
    if (!first) {
        abort();  // a readable stream always gives a table
    }
    const std::string once = writeText(first);
    if (once.empty()) {
        settings_free(first);
        return 0;
    }
    settings_t* second = readText(once.data(), once.size());
    if (!second || settings_count(second) != settings_count(first) || writeText(second) != once) {
        abort();
    }
    // Every key that was read can be replaced and put back.
    settings_remove(second, "TETHRA_LISTEN");
    settings_put_int(second, "TETHRA_LISTEN", 9900);
    if (settings_get_int(second, "TETHRA_LISTEN") != 9900) {
        abort();
    }
    settings_free(first);
    settings_free(second);
    return 0;
}
