file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR count "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# unsigned char: a byte above 0x7f (UTF-8 text in a script) is not a narrowing error.
file(WRITE "${OUT}" "#include <string_view>\nnamespace ${NS} {\nnamespace {\nconst unsigned char data_${SYM}[] = {${bytes} 0};\n}\nextern const std::string_view ${SYM};\nconst std::string_view ${SYM}(reinterpret_cast<const char*>(data_${SYM}), ${count});\n}\n")
