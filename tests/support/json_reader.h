// Reads orv's JSON lines back for the tests with an independent parser (nlohmann/json), strict
// about what the writer must never produce: malformed text, raw control characters in strings
// and trailing text (the parser refuses them), and duplicate keys (refused here, since the
// parser alone would keep the last one).
#ifndef ORV_TESTS_SUPPORT_JSON_READER_H
#define ORV_TESTS_SUPPORT_JSON_READER_H

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::test {

// Parses JSON text into a tree of Json values by recursive descent. document() accepts exactly one
// value, value() picks the parser from the next character, and object() and array() call back into
// value() for their contents. The parsers advance one shared position and throw at the first
// violation, so a caller gets a complete tree or none. The tree holds its own copies of strings
// and can outlive the input.
struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::map<std::string, Json>;
struct Json {
    // The containers sit behind shared pointers because Json is still incomplete here; copying a
    // Json therefore shares its array or object instead of duplicating it.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>,
                 std::shared_ptr<JsonObject>>
        value;
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    // Asking for the wrong kind throws std::bad_variant_access, so a test stops at the access
    // instead of reading a made-up value.
    double number() const { return std::get<double>(value); }
    const std::string& text() const { return std::get<std::string>(value); }
    const JsonArray& array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
    const JsonObject& object() const { return *std::get<std::shared_ptr<JsonObject>>(value); }
    const Json& operator[](const std::string& key) const { return object().at(key); }
    const Json& operator[](std::size_t k) const { return array().at(k); }
    bool has(const std::string& key) const { return object().count(key) != 0; }
};

// Builds the tree from the parser's events, so that a repeated key is seen as it arrives.
class JsonTreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return put(Json{nullptr}); }
    bool boolean(bool v) override { return put(Json{v}); }
    bool number_integer(number_integer_t v) override { return put(Json{static_cast<double>(v)}); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json{static_cast<double>(v)}); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json{v}); }
    bool string(string_t& v) override { return put(Json{v}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Json{std::make_shared<JsonObject>()}); }
    bool key(string_t& k) override {
        const JsonObject& object = *std::get<std::shared_ptr<JsonObject>>(open_.back().node.value);
        if (object.count(k) != 0) throw std::runtime_error("duplicate key " + k);
        open_.back().key = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json{std::make_shared<JsonArray>()}); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t at, const std::string&,
                     const nlohmann::detail::exception& e) override {
        throw std::runtime_error(std::string(e.what()) + " at " + std::to_string(at));
    }
    Json take() { return root_; }

private:
    struct Open {
        Json node;
        std::string key;  // the key whose value comes next, in an object
    };
    bool put(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
        } else if (auto* array = std::get_if<std::shared_ptr<JsonArray>>(
                       &open_.back().node.value)) {
            (*array)->push_back(std::move(v));
        } else {
            (*std::get<std::shared_ptr<JsonObject>>(
                open_.back().node.value))[open_.back().key] = std::move(v);
        }
        return true;
    }
    bool open(Json v) {
        open_.push_back({std::move(v), {}});
        return true;
    }
    bool close() {
        Json done = std::move(open_.back().node);
        open_.pop_back();
        return put(std::move(done));
    }
    std::vector<Open> open_;
    Json root_;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}
    // The document, or std::runtime_error saying what is wrong and where, with the text.
    Json document() {
        JsonTreeBuilder builder;
        try {
            nlohmann::json::sax_parse(s_.begin(), s_.end(), &builder);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + " in " + std::string(s_));
        }
        return builder.take();
    }

private:
    std::string_view s_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_JSON_READER_H
