# Writes a .cpp/.hpp pair holding the bytes of IN (called by quarn_embed).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${HPP}" "#pragma once\n#include <cstddef>\n#include <span>\nnamespace quarn::embedded {\nstd::span<const std::byte> ${SYMBOL}();\n}\n")
file(WRITE "${CPP}" "#include \"${SYMBOL}.hpp\"\nnamespace quarn::embedded {\nnamespace {\nconst unsigned char data[] = {\n${bytes}0};\n}\nstd::span<const std::byte> ${SYMBOL}() {\n  return {reinterpret_cast<const std::byte*>(data), ${size}};\n}\n}\n")
