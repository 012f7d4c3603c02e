#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace morvex::installer {

// MD5 digests (RFC 1321) of memory and files, the installer's own code: apart from any
// cryptographic library the program links.

// The 16-byte digest of length bytes at data.
void md5bin(const void* data, std::size_t length, unsigned char out[16]);
// The lower-case hexadecimal digit of value's low four bits.
char hb2hex(unsigned char value);
// The digest as 32 lower-case hexadecimal digits.
std::string md5(const void* data, std::size_t length);
std::string md5(const std::string& text);
// The digest of a file's bytes, read in blocks of 8,192 bytes until a read returns nothing
// (end of file or a read error). "" when the file cannot be opened.
std::string md5file(const char* path);
std::string md5file(std::FILE* file);
// Six characters: for each of the digest's first six bytes, the character of
// "0-9a-zA-Z" at the byte's value modulo 62.
std::string md5sum6(const void* data, std::size_t length);
std::string md5sum6(const std::string& text);

}  // namespace morvex::installer
