// snapwarden-read: reads one Photos library the way a scan does and prints
// how it was read. A small program for people who want to look at a library
// from a terminal, and the installed program the install test runs.
//
//   snapwarden-read [--tool-path] <library.photoslibrary>
//
// Prints "severity: ...", "photos: N", "albums: N" and, when the library was
// damaged, the method and losses. With --tool-path it first prints the
// recovery shell the salvage would run. Exit status 0 on a read, 1 on a read
// error, 2 on wrong arguments.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/ReadError.h"
#include "photo-engine/reading/Salvager.h"

using namespace snapwarden;

int main(int argc, char** argv) {
    bool showTool = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tool-path") == 0)
            showTool = true;
        else if (!library)
            library = argv[i];
        else
            library = nullptr, i = argc;
    }
    if (!library) {
        std::fprintf(stderr, "usage: snapwarden-read [--tool-path] <library.photoslibrary>\n");
        return 2;
    }
    LibraryReader reader;
    if (showTool) std::printf("tool: %s\n", reader.salvager.toolPath.c_str());
    try {
        const LibrarySnapshot snapshot = reader.read(std::filesystem::path(library));
        std::printf("severity: %s\n", std::string(toString(snapshot.damage.severity)).c_str());
        std::printf("photos: %zu\n", snapshot.assets.size());
        std::printf("albums: %zu\n", snapshot.albums.size());
        std::printf("people: %zu\n", snapshot.people.size());
        if (snapshot.damage.method) std::printf("method: %s\n", snapshot.damage.method->c_str());
        for (const auto& loss : snapshot.damage.losses) std::printf("loss: %s\n", loss.message.c_str());
        return 0;
    } catch (const ReadError& error) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "snapwarden-read: an unexpected error: %s\n", error.what());
        return 1;
    }
}
