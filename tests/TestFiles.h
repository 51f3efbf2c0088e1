// Files in tests: a whole file read as bytes, and a scratch directory made under /tmp.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new directory /tmp/<prefix>.XXXXXX (the caller removes it); empty when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}
