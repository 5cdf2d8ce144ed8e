// Naming a paired host: key codes in their written form, and the lookup of a
// host typed on the command line by name, key code or address.
#pragma once

#include <tesk.h>

#include <string>

// The key code in its written form (four symbols, a hyphen, four symbols, upper
// case) when text is one: ASCII letters and digits kept upper-cased, hyphens and
// spaces skipped, anything else refused; the result must parse. "" otherwise.
// Symbols the parser reads as others (O, I, L) are not rewritten.
std::string normalize_key_code(const std::string &text);

// Index of the paired host that text (UTF-8) names, or -1: by name (ASCII case
// folded), by key code, or by its LAN or Direct address with or without port;
// hosts are tried in list order, all tests on one host before the next.
int find_known_host(const tesk_host_list &list, const std::string &text);
