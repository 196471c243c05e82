// The generic record codec: loops over a record's field table.
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace vorn::base::record_detail {

void WriteRecord(JsonWriter& w, const void* record, FieldTable fields) {
  auto write_fields = [&w](auto& self, const void* rec, FieldTable table) -> void {
    // The getters take a mutable pointer; nothing is written through it here.
    void* r = const_cast<void*>(rec);
    for (const FieldInfo& f : table) {
      const void* m = f.member(r);
      if (f.rule == Rule::kInline) {
        self(self, m, f.inline_fields());
        continue;
      }
      if (f.rule == Rule::kOmitEmpty && f.codec->empty(m)) continue;
      w.Key(f.key);
      f.codec->write(w, m);
    }
  };
  w.BeginObject();
  write_fields(write_fields, record, fields);
  w.EndObject();
}

namespace {

// Decodes value into the field of record whose key matches; false when no
// field (inline records included) matches.
bool DecodeMatching(void* record, FieldTable fields, std::string_view key, const JsonValue& value, bool fold,
                    Status& st) {
  for (const FieldInfo& f : fields) {
    void* m = f.member(record);
    if (f.rule == Rule::kInline) {
      if (DecodeMatching(m, f.inline_fields(), key, value, fold, st)) return true;
      continue;
    }
    if (fold ? !json_detail::EqualFoldASCII(f.key, key) : f.key != key) continue;
    st = f.codec->read(value, m);
    if (!st) st = Fail(json_detail::AtKey(st.error(), f.key));
    return true;
  }
  return false;
}

}  // namespace

Status ReadRecord(const JsonValue& j, void* record, FieldTable fields) {
  if (j.IsNull()) return Ok();
  if (!j.IsObject()) return Fail(json_detail::TypeError(j, "object"));
  for (const JsonMember& m : j.members()) {
    Status st;
    if (!DecodeMatching(record, fields, m.key, m.value, false, st)) {
      DecodeMatching(record, fields, m.key, m.value, true, st);
    }
    if (!st) return st;
  }
  return Ok();
}

}  // namespace vorn::base::record_detail
