// What one parse of a Python file yields. Plain values only: no host object
// survives the parse, so these records may outlive the interpreter state
// that produced them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolma::atlas {

enum class DefinitionKind : uint8_t {
  Function = 0,  // function statement at module level
  Class = 1,     // class statement at module level or in a class body
  Method = 2,    // function statement directly in a class body
  Constant = 3,  // module-level assignment to a capitalised name
};

// Stored one byte each; the value 1 is never produced.
enum class FastapiRole : uint8_t {
  Route = 0,
  LifespanStartup = 2,
  LifespanShutdown = 3,
  Middleware = 4,
};

// The `embed` argument of a Body(...) marker.
inline constexpr uint8_t kBodyEmbedFalse = 0;
inline constexpr uint8_t kBodyEmbedTrue = 1;
inline constexpr uint8_t kBodyEmbedUnset = 2;

struct Parameter {
  std::string name;
  std::vector<std::string> annotation_names;  // names found in the annotation, repeats kept
  std::optional<std::string> annotation;      // host repr of the annotation node
  std::optional<std::string> default_value;   // host repr of the default node ("default" is a keyword)
  std::optional<std::string> dependency;      // Depends/Security target; may be absent while is_dependency
  bool is_vararg = false;
  bool is_kwonly = false;
  bool is_kwarg = false;
  bool is_dependency = false;
  bool is_security = false;
  bool is_background_tasks = false;
  bool is_body = false;
  uint8_t body_embed = kBodyEmbedUnset;  // kBodyEmbedUnset whenever is_body is clear

  bool operator==(const Parameter&) const = default;
};

struct Definition {
  std::optional<uint32_t> field_count;      // classes only
  std::optional<uint32_t> validator_count;  // classes only
  std::string name;                         // bare name, never qualified
  std::vector<std::string> tags;
  std::vector<std::string> bases;           // classes only
  std::vector<Parameter> parameters;        // functions and methods only
  std::vector<FastapiRole> roles;
  std::vector<std::string> request_models;
  std::vector<std::string> response_models;
  std::optional<std::string> signature;
  std::optional<std::string> docstring;
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;
  std::optional<std::string> pydantic_fields_summary;
  std::optional<std::string> pydantic_validators_summary;
  uint32_t line_start = 0;
  uint32_t line_end = 0;
  bool is_async = false;
  bool is_generator = false;
  DefinitionKind kind = DefinitionKind::Function;

  // Dotted chain of the classes this definition sits in, outermost first
  // ("Outer.Inner" for a method of Inner nested in Outer); empty at module
  // level. `name` stays bare, so two methods of one name in different
  // classes are told apart only through this.
  std::string class_path;

  bool operator==(const Definition&) const = default;
};

struct ParsedImport {
  std::string module;
  std::vector<std::string> names;  // `from ... import` only
  std::optional<std::string> alias;  // `import ... as ...` only
  uint32_t line = 0;
  uint32_t level = 0;
  bool is_relative = false;
  bool is_wildcard = false;

  bool operator==(const ParsedImport&) const = default;
};

struct ParsedCall {
  std::string caller;  // "f", "Service.save", "Outer.Inner.run"
  std::string callee;  // dotted name of the called expression, never empty
  uint32_t line = 0;
  bool is_async = false;   // direct operand of `await`
  bool is_method = false;  // the called expression is an attribute access

  bool operator==(const ParsedCall&) const = default;
};

struct ParsedFile {
  std::string content_hash;  // SHA-256 of the text, 64 lowercase hex digits
  std::vector<Definition> definitions;
  std::vector<ParsedImport> imports;
  std::vector<ParsedCall> calls;
  uint32_t line_count = 0;
  bool from_cache = false;  // answered from the parse cache: the lists are empty
};

}  // namespace kolma::atlas
