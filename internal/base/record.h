// Records: a struct declared once as a table of JSON fields, encoded and
// decoded by generic code.
//
//   struct EventAck {
//     std::string job_id;
//     int64_t seq = 0;
//     std::string error;
//   };
//   VORN_RECORD(EventAck, ALWAYS(job_id), ALWAYS(seq), OMIT_EMPTY(error));
//
//   ToJSON(EventAck{"job_a", 3, ""}) -> R"({"job_id":"job_a","seq":3})" (a Result)
//   FromJSON<EventAck>(bytes) -> Result<EventAck>
//
// VORN_RECORD goes at namespace scope in the record's own namespace, after
// the struct. Each field is one of
//   ALWAYS(member)                 key = member name, always written
//   OMIT_EMPTY(member)             left out when IsEmptyValue(member)
//   ALWAYS_AS(member, "key")       for keys that cannot be member names
//   OMIT_EMPTY_AS(member, "key")
//   INLINE(member)                 a nested record whose keys are written
//                                  in its place, as if they were this
//                                  record's own
// Keys are written in the order listed. On input, each JSON key goes to the
// first field whose key equals it, or failing that, the first whose key
// equals it ignoring ASCII case; unknown keys are ignored, and members the
// input does not mention keep their value. A nested record is never "empty":
// OMIT_EMPTY on one still writes it (use std::optional to leave it out).
//
// The field table is data (keys, rules and type-erased per-type codecs), and
// the loops over it are ordinary functions in json_record.cpp: a record costs
// the compiler one small array, not a template instantiation per field.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/json.h"

namespace vorn::base {
namespace record_detail {

enum class Rule : uint8_t { kAlways, kOmitEmpty, kInline };

struct FieldInfo;
using FieldTable = std::span<const FieldInfo>;

// How to write, read and test for emptiness one member type, behind
// pointers to the member.
struct MemberCodec {
  void (*write)(JsonWriter& w, const void* member);
  Status (*read)(const JsonValue& j, void* member);
  bool (*empty)(const void* member);
};

struct FieldInfo {
  std::string_view key;  // empty for kInline
  Rule rule = Rule::kAlways;
  // The member inside a record object.
  void* (*member)(void* record) = nullptr;
  const MemberCodec* codec = nullptr;
  // kInline: the nested record's own fields.
  FieldTable (*inline_fields)() = nullptr;
};

template <class M>
void WriteMember(JsonWriter& w, const void* member) {
  EncodeValue(w, *static_cast<const M*>(member));
}
template <class M>
Status ReadMember(const JsonValue& j, void* member) {
  return DecodeValue(j, *static_cast<M*>(member));
}
template <class M>
bool EmptyMember(const void* member) {
  return IsEmptyValue(*static_cast<const M*>(member));
}
template <class M>
inline constexpr MemberCodec kCodec{&WriteMember<M>, &ReadMember<M>, &EmptyMember<M>};

template <class P>
struct MemberOf;
template <class M, class B>
struct MemberOf<M B::*> {
  using type = M;
};

// P may name a member of a base class of C.
template <class C, auto P>
void* Member(void* record) {
  return &(static_cast<C*>(record)->*P);
}

template <class T>
concept IsRecord = requires { VornRecordFields(static_cast<const T*>(nullptr)); };

template <class T>
FieldTable Fields() {
  return VornRecordFields(static_cast<const T*>(nullptr));
}

template <class C, auto P>
constexpr FieldInfo MakeField(std::string_view key, Rule rule) {
  using M = typename MemberOf<decltype(P)>::type;
  return FieldInfo{key, rule, &Member<C, P>, &kCodec<M>, nullptr};
}

template <class C, auto P>
constexpr FieldInfo MakeInline() {
  using M = typename MemberOf<decltype(P)>::type;
  static_assert(IsRecord<M>, "INLINE needs a member that is itself a record");
  return FieldInfo{{}, Rule::kInline, &Member<C, P>, nullptr, &Fields<M>};
}

// The generic record codec (json_record.cpp).
void WriteRecord(JsonWriter& w, const void* record, FieldTable fields);
Status ReadRecord(const JsonValue& j, void* record, FieldTable fields);

}  // namespace record_detail

template <class T>
  requires record_detail::IsRecord<T>
struct JsonCodec<T> {
  static void Write(JsonWriter& w, const T& v) { record_detail::WriteRecord(w, &v, record_detail::Fields<T>()); }
  static Status Read(const JsonValue& j, T& v) {
    return record_detail::ReadRecord(j, &v, record_detail::Fields<T>());
  }
};

}  // namespace vorn::base

// The table ends with an empty sentinel so that a record without fields still
// declares a valid array.
#define VORN_RECORD(Type, ...)                                                             \
  [[maybe_unused]] inline ::vorn::base::record_detail::FieldTable VornRecordFields(        \
      const Type*) {                                                                       \
    using VornRecordSelf [[maybe_unused]] = Type;                                          \
    static constexpr ::vorn::base::record_detail::FieldInfo kFields[] = {                  \
        __VA_ARGS__ __VA_OPT__(, ){}};                                                     \
    return ::vorn::base::record_detail::FieldTable(                                        \
        kFields, sizeof(kFields) / sizeof(kFields[0]) - 1);                                \
  }                                                                                        \
  static_assert(true)

#define VORN_RECORD_FIELD_(m, key, rule)                                                   \
  ::vorn::base::record_detail::MakeField<VornRecordSelf, &VornRecordSelf::m>(              \
      key, ::vorn::base::record_detail::Rule::rule)
#define ALWAYS(m) VORN_RECORD_FIELD_(m, #m, kAlways)
#define OMIT_EMPTY(m) VORN_RECORD_FIELD_(m, #m, kOmitEmpty)
#define ALWAYS_AS(m, key) VORN_RECORD_FIELD_(m, key, kAlways)
#define OMIT_EMPTY_AS(m, key) VORN_RECORD_FIELD_(m, key, kOmitEmpty)
#define INLINE(m) ::vorn::base::record_detail::MakeInline<VornRecordSelf, &VornRecordSelf::m>()
