// Reading JSON text the way the module's own settings files are read: byte
// for byte the grammar and the error texts of Go's encoding/json, so that a
// user sees the same "invalid character 'x' after object key" whichever
// program reads the file. Two readers: a token stream (Go's Decoder.Token,
// which reports the first null token and syntax error in text order and lets
// several top-level values follow one another), and a parser of one value into
// a tree that keeps member order, repeated names and the decoded bytes of
// strings so the caller can decode it strictly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace config::strictjson {

inline constexpr std::string_view kCodeSyntax = "json.syntax";
// The text ended inside a value. The message is Go's for the reader used.
inline constexpr std::string_view kCodeUnexpectedEOF = "json.unexpected_eof";
// A null token; only the token stream reports it.
inline constexpr std::string_view kCodeNull = "json.null";

struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's decoded bytes (invalid UTF-8 kept) or a number's text
  std::vector<Node> elements;
  std::vector<std::pair<std::string, Node>> members;  // in text order, repeats kept
};

// Go's name of a node's kind in unmarshal errors: "string", "number", "bool",
// "array", "object", "null".
std::string_view KindName(const Node& n);

// Walks `data` as Go's Decoder.Token does, several top-level values in a row
// allowed, and returns the first of: a syntax error (kCodeSyntax, Go's text),
// a null token (kCodeNull), the text ending inside a scalar (kCodeUnexpectedEOF,
// "unexpected EOF"). The end of the text anywhere else ends the walk without
// error, as the token stream's io.EOF does.
base::Error ScanTokens(std::string_view data);

// Parses the one value that begins after white space at `pos` and moves `pos`
// past it. Syntax errors carry Go's scanner texts; a text that ends inside
// the value fails with kCodeUnexpectedEOF and `eof_text` as its message; an
// empty rest fails with kCodeUnexpectedEOF too.
base::Result<Node> ParseValue(std::string_view data, size_t& pos, std::string_view eof_text);

// Go's json.Unmarshal over the whole text: one value, then only white space
// ("invalid character 'x' after top-level value"); "unexpected end of JSON
// input" for a text that ends early.
base::Result<Node> ParseDocument(std::string_view data);

// Skips JSON white space from `pos`; whether anything is left.
bool SkipSpace(std::string_view data, size_t& pos);

// Go's quoting of one byte in syntax errors: 'x', '\'', '"', '\n', '\x01'.
std::string QuoteChar(unsigned char c);

}  // namespace config::strictjson
