#include "ostik/typeSystem/TableAccessors.h"

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillet/system/Exception.h"
#include "quillet/system/Optional.h"
#include "quillet/system/Panic.h"
#include "quillet/system/DateTime.h"
#include "ostik/typeSystem/Equality.h"
#include "ostik/typeSystem/Field.h"
#include "ostik/typeSystem/Internal.h"
#include "ostik/typeSystem/TextValues.h"
#include "ostik/typeSystem/Type.h"

namespace Ostik {
namespace {

// Storage tags: the member type M and the location type L of a property.
template <class M, class L>
struct Plain {
    using Member = M;
    using Location = L;
};
template <class M, class L>
struct Opt {
    using Member = Quillet::Optional<M>;
    using Location = L;
};
struct OptBool {};
struct Counted {};

using DateTimeT = Quillet::System::DateTime;

template <class F>
decltype(auto) VisitStorage(const PropertyRecord& p, F&& f) {
    const bool opt = (p.flags & PropertyOptional) != 0;
    if (p.flags & PropertyArray) return f(Counted{});
    if (p.flags & PropertyLink) {
        return opt ? f(Opt<std::string, std::string>{}) : f(Plain<std::string, std::string>{});
    }
#define OSTIK_STORAGE(M, L) return opt ? f(Opt<M, L>{}) : f(Plain<M, L>{})
    switch (p.type->kind) {
        case TypeKind::Any:
        case TypeKind::DataObject:
        case TypeKind::Fault:
        case TypeKind::ManagedObject:
            return f(Counted{});
        case TypeKind::Boolean:
            return opt ? f(OptBool{}) : f(Plain<bool, bool>{});
        case TypeKind::Byte: OSTIK_STORAGE(int8_t, int8_t);
        case TypeKind::Short: OSTIK_STORAGE(int16_t, int16_t);
        case TypeKind::Int: OSTIK_STORAGE(int32_t, int32_t);
        case TypeKind::Long: OSTIK_STORAGE(int64_t, int64_t);
        case TypeKind::Float: OSTIK_STORAGE(float, float);
        case TypeKind::Double: OSTIK_STORAGE(double, double);
        case TypeKind::String: OSTIK_STORAGE(std::string, std::string);
        case TypeKind::DateTime:
            OSTIK_STORAGE(DateTimeT, DateTimeT);
        case TypeKind::Uri: OSTIK_STORAGE(Uri, std::string);
        case TypeKind::Binary: OSTIK_STORAGE(std::vector<unsigned char>, std::vector<unsigned char>);
        case TypeKind::TypeName: OSTIK_STORAGE(TypeName, std::string);
        case TypeKind::MethodName: OSTIK_STORAGE(MethodName, std::string);
        case TypeKind::PropertyPath: OSTIK_STORAGE(PropertyPath, std::string);
        case TypeKind::Enum: OSTIK_STORAGE(int32_t, int32_t);
        default:
            break;
    }
#undef OSTIK_STORAGE
    QEL_NOT_REACHED();
}

template <class T>
constexpr bool IsPlain = false;
template <class M, class L>
constexpr bool IsPlain<Plain<M, L>> = true;
template <class T>
constexpr bool IsOpt = false;
template <class M, class L>
constexpr bool IsOpt<Opt<M, L>> = true;

struct Access {
    const DataTypeRecord& record;
    const PropertyRecord& property;
    const DataProperty& field;
    char* member;
};

Access Locate(const DataTypeRecord& record, DataObject* object, uint32_t index) {
    QEL_VERIFY(record.typeSlot != nullptr && *record.typeSlot != nullptr);
    auto* type = static_cast<const DataObjectType*>(*record.typeSlot);
    QEL_VERIFY(index < type->GetOwnTableSize());
    QEL_VERIFY(object != nullptr);
    return Access{record, record.properties[index], *type->GetOwnProperty(index),
                  reinterpret_cast<char*>(object) + record.properties[index].offset};
}

// Counted members hold a Quillet::Ref of the value's class; every value class
// has its Any part at the object's address, so the slot is read as an Any*.
Any** Slot(char* member) { return reinterpret_cast<Any**>(member); }
Any* LoadSlot(char* member) { return __atomic_load_n(Slot(member), __ATOMIC_ACQUIRE); }
Any* ExchangeSlot(char* member, Any* value) {
    return __atomic_exchange_n(Slot(member), value, __ATOMIC_ACQ_REL);
}

// Whether a value may be held by a property whose run-time type is `expected`.
bool Accepts(const Type* expected, const Any* value) {
    const Type* found = value->GetType();
    switch (expected->GetKind()) {
        case TypeKind::Any:
            return true;
        case TypeKind::Array: {
            const Type* element = static_cast<const ArrayType*>(expected)->GetElementType();
            // Arrays of references are arrays of the reference type.
            if (element->GetKind() == TypeKind::ManagedObject) {
                return found == GetType<MoRef>()->GetArrayType();
            }
            return found == expected;
        }
        case TypeKind::DataObject:
        case TypeKind::Fault: {
            auto* dataType = dynamic_cast<const DataObjectType*>(found);
            return dataType && dataType->IsSubtypeOf(expected);
        }
        case TypeKind::ManagedObject:
            return found == GetType<MoRef>();
        default:
            return false;
    }
}

void CheckCounted(const Access& a, const Any* value) {
    if (!value) return;
    const Type* expected = a.field.GetType();
    if (!Accepts(expected, value)) Detail::ThrowTypeNameMismatch(expected, value->GetType());
}

bool IsEmptyArray(const Any* value) {
    return static_cast<const Collection*>(value)->GetLength() == 0;
}

// The held array, made empty and published on first read.
Any* GetOrCreateArraySlot(const Access& a) {
    Any* held = LoadSlot(a.member);
    if (held) return held;
    auto* arrayType = static_cast<const ArrayType*>(a.field.GetType());
    Quillet::Ref<Any> made = arrayType->CreateArray();
    Any* expected = nullptr;
    made->IncRef();  // the slot's reference
    if (__atomic_compare_exchange_n(Slot(a.member), &expected, made.GetPtr(), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return made.GetPtr();
    }
    made->DecRef();
    return expected;
}

}  // namespace

void TableGet(const DataTypeRecord& record, DataObject* object, uint32_t index, void* location) {
    Access a = Locate(record, object, index);
    VisitStorage(a.property, [&](auto tag) {
        using Tag = decltype(tag);
        if constexpr (std::is_same_v<Tag, Counted>) {
            auto& out = *static_cast<Quillet::Ref<Any>*>(location);
            out = (a.property.flags & PropertyArray) ? GetOrCreateArraySlot(a) : LoadSlot(a.member);
        } else if constexpr (std::is_same_v<Tag, OptBool>) {
            *static_cast<bool*>(location) = *reinterpret_cast<signed char*>(a.member) == 1;
        } else if constexpr (IsPlain<Tag>) {
            using L = typename Tag::Location;
            *static_cast<L*>(location) = *reinterpret_cast<typename Tag::Member*>(a.member);
        } else {
            using L = typename Tag::Location;
            auto& m = *reinterpret_cast<typename Tag::Member*>(a.member);
            *static_cast<L*>(location) = m.GetValue();
        }
    });
}

void* TableGetAddress(const DataTypeRecord& record, DataObject* object, uint32_t index) {
    Access a = Locate(record, object, index);
    return VisitStorage(a.property, [&](auto tag) -> void* {
        using Tag = decltype(tag);
        if constexpr (std::is_same_v<Tag, Counted>) {
            Any* held = LoadSlot(a.member);
            if (held && (a.property.flags & PropertyArray) && IsEmptyArray(held)) return nullptr;
            return held;
        } else if constexpr (std::is_same_v<Tag, OptBool>) {
            return *reinterpret_cast<signed char*>(a.member) >= 0 ? a.member : nullptr;
        } else if constexpr (IsPlain<Tag>) {
            return a.member;
        } else {
            auto& m = *reinterpret_cast<typename Tag::Member*>(a.member);
            return m.IsSet() ? static_cast<void*>(&m.GetValue()) : nullptr;
        }
    });
}

void TableSet(const DataTypeRecord& record, DataObject* object, uint32_t index,
              const void* location) {
    Access a = Locate(record, object, index);
    VisitStorage(a.property, [&](auto tag) {
        using Tag = decltype(tag);
        if constexpr (std::is_same_v<Tag, Counted>) {
            Any* value = static_cast<const Quillet::Ref<Any>*>(location)->GetPtr();
            CheckCounted(a, value);
            if (value) value->IncRef();
            Any* old = ExchangeSlot(a.member, value);
            if (old) old->DecRef();
        } else if constexpr (std::is_same_v<Tag, OptBool>) {
            *reinterpret_cast<signed char*>(a.member) = *static_cast<const bool*>(location) ? 1 : 0;
        } else {
            using L = typename Tag::Location;
            auto& m = *reinterpret_cast<typename Tag::Member*>(a.member);
            if constexpr (IsPlain<Tag>) {
                m = typename Tag::Member(*static_cast<const L*>(location));
            } else {
                using M = std::remove_cvref_t<decltype(m.GetValue())>;
                m = M(*static_cast<const L*>(location));
            }
        }
    });
}

void TableSwap(const DataTypeRecord& record, DataObject* object, uint32_t index, void* location) {
    Access a = Locate(record, object, index);
    VisitStorage(a.property, [&](auto tag) {
        using Tag = decltype(tag);
        if constexpr (std::is_same_v<Tag, Counted>) {
            auto& other = *static_cast<Quillet::Ref<Any>*>(location);
            CheckCounted(a, other.GetPtr());
            Any* old = ExchangeSlot(a.member, other.Release());
            Quillet::Ref<Any> taken(old);  // the slot's reference moves to the location
            if (old) old->DecRef();
            other = std::move(taken);
        } else if constexpr (std::is_same_v<Tag, OptBool>) {
            std::swap(*reinterpret_cast<signed char*>(a.member), *static_cast<signed char*>(location));
        } else if constexpr (IsPlain<Tag>) {
            using M = typename Tag::Member;
            std::swap(*reinterpret_cast<M*>(a.member), *static_cast<M*>(location));
        } else {
            using M = typename Tag::Member;
            reinterpret_cast<M*>(a.member)->Swap(*static_cast<M*>(location));
        }
    });
}

bool TableIsSet(const DataTypeRecord& record, DataObject* object, uint32_t index) {
    Access a = Locate(record, object, index);
    return VisitStorage(a.property, [&](auto tag) -> bool {
        using Tag = decltype(tag);
        if constexpr (std::is_same_v<Tag, Counted>) {
            Any* held = LoadSlot(a.member);
            if (!held) return false;
            return !(a.property.flags & PropertyArray) || !IsEmptyArray(held);
        } else if constexpr (std::is_same_v<Tag, OptBool>) {
            return *reinterpret_cast<signed char*>(a.member) >= 0;
        } else if constexpr (IsPlain<Tag>) {
            return true;
        } else {
            return reinterpret_cast<typename Tag::Member*>(a.member)->IsSet();
        }
    });
}

void TableClear(const DataTypeRecord& record, DataObject* object, uint32_t index) {
    Access a = Locate(record, object, index);
    QEL_VERIFY(a.property.flags & PropertyOptional);
    VisitStorage(a.property, [&](auto tag) {
        using Tag = decltype(tag);
        if constexpr (std::is_same_v<Tag, Counted>) {
            Any* old = ExchangeSlot(a.member, nullptr);
            if (old) old->DecRef();
        } else if constexpr (std::is_same_v<Tag, OptBool>) {
            *reinterpret_cast<signed char*>(a.member) = -1;
        } else if constexpr (IsOpt<Tag>) {
            reinterpret_cast<typename Tag::Member*>(a.member)->Unset();
        }
    });
}

// --- Copy, equality and difference ------------------------------------------

namespace {

// The records of the value's type chain, root first.
std::vector<const DataTypeRecord*> RecordChain(const DataObject& object,
                                               const DataTypeRecord* after) {
    std::vector<const DataTypeRecord*> chain;
    for (const Type* t = object.GetDataType(); t; t = t->GetBaseType()) {
        auto* dataType = static_cast<const DataObjectType*>(t);
        if (&dataType->GetRecord() == after) break;
        chain.push_back(&dataType->GetRecord());
    }
    for (const DataTypeRecord* record : chain) {
        if (record->properties && record->properties->name && record->get != &TableGet) {
            Quillet::System::Panic("Data type '" + std::string(record->descriptor.name) +
                                   "' has own properties but no table accessors");
        }
    }
    return {chain.rbegin(), chain.rend()};
}

const char* MemberOf(const DataObject& object, const PropertyRecord& p) {
    return reinterpret_cast<const char*>(&object) + p.offset;
}
char* MemberOf(DataObject& object, const PropertyRecord& p) {
    return reinterpret_cast<char*>(&object) + p.offset;
}
Any* LoadSlot(const char* member) { return LoadSlot(const_cast<char*>(member)); }

template <class M>
bool OptionalEqual(const Quillet::Optional<M>& a, const Quillet::Optional<M>& b, bool partial) {
    if (a.IsSet() == b.IsSet() &&
        (!a.IsSet() || Detail::PlainEqual(a.GetValue(), b.GetValue()))) {
        return true;
    }
    return partial && !b.IsSet();
}

// Whether the plain member of one property is equal in two objects.
template <class Tag>
bool PlainMemberEqual(const char* a, const char* b, bool partial) {
    if constexpr (std::is_same_v<Tag, OptBool>) {
        const auto x = *reinterpret_cast<const signed char*>(a);
        const auto y = *reinterpret_cast<const signed char*>(b);
        return x == y || (partial && y < 0);
    } else if constexpr (IsPlain<Tag>) {
        using M = typename Tag::Member;
        return Detail::PlainEqual(*reinterpret_cast<const M*>(a), *reinterpret_cast<const M*>(b));
    } else {
        using M = typename Tag::Member;
        return OptionalEqual(*reinterpret_cast<const M*>(a), *reinterpret_cast<const M*>(b),
                             partial);
    }
}

bool SameType(const DataObject& a, const Any* other) {
    return other && other->GetType() == a.GetType() && dynamic_cast<const DataObject*>(other);
}

}  // namespace

void TableCopyMembers(const DataTypeRecord& record, const DataObject& source,
                      DataObject& target) {
    for (const PropertyRecord* p = record.properties; p && p->name; ++p) {
        const char* from = MemberOf(source, *p);
        char* to = MemberOf(target, *p);
        VisitStorage(*p, [&](auto tag) {
            using Tag = decltype(tag);
            if constexpr (std::is_same_v<Tag, Counted>) {
                Any* value = LoadSlot(from);
                Any* cloned = value ? value->Clone() : nullptr;
                if (cloned) cloned->IncRef();
                Any* old = ExchangeSlot(to, cloned);
                if (old) old->DecRef();
            } else if constexpr (std::is_same_v<Tag, OptBool>) {
                *reinterpret_cast<signed char*>(to) = *reinterpret_cast<const signed char*>(from);
            } else {
                using M = typename Tag::Member;
                *reinterpret_cast<M*>(to) = *reinterpret_cast<const M*>(from);
            }
        });
    }
}

DataObject* TableClone(const DataObject& source) {
    const DataObjectType* type = source.GetDataType();
    const DataTypeRecord& leaf = type->GetRecord();
    if (!leaf.newInstance) throw Quillet::TypeMismatchException(type->GetName());
    std::unique_ptr<DataObject> copy(leaf.newInstance(leaf));
    for (const DataTypeRecord* record : RecordChain(source, nullptr)) {
        TableCopyMembers(*record, source, *copy);
    }
    return copy.release();
}

bool TableIsEqual(const DataObject& a, const Any* other, bool partial,
                  const DataTypeRecord* after) {
    if (!SameType(a, other)) return false;
    const auto& b = static_cast<const DataObject&>(*other);
    for (const DataTypeRecord* record : RecordChain(a, after)) {
        for (const PropertyRecord* p = record->properties; p && p->name; ++p) {
            const char* x = MemberOf(a, *p);
            const char* y = MemberOf(b, *p);
            const bool equal = VisitStorage(*p, [&](auto tag) -> bool {
                using Tag = decltype(tag);
                if constexpr (std::is_same_v<Tag, Counted>) {
                    return AreEqual(LoadSlot(x), LoadSlot(y), p->flags, partial);
                } else {
                    return PlainMemberEqual<Tag>(x, y, partial);
                }
            });
            if (!equal) return false;
        }
    }
    return true;
}

void TableDiffProperties(const DataObject& a, const Any* other, const std::string& prefix,
                         PropertyDiffSet& diffs, const DataTypeRecord* after) {
    if (!SameType(a, other)) {
        AddChangedPath(prefix, diffs);
        return;
    }
    const auto& b = static_cast<const DataObject&>(*other);
    std::string suffix;
    for (const DataTypeRecord* record : RecordChain(a, after)) {
        for (const PropertyRecord* p = record->properties; p && p->name; ++p) {
            const char* x = MemberOf(a, *p);
            const char* y = MemberOf(b, *p);
            suffix.assign(".").append(p->name);
            VisitStorage(*p, [&](auto tag) {
                using Tag = decltype(tag);
                if constexpr (std::is_same_v<Tag, Counted>) {
                    DiffProperty(LoadSlot(x), LoadSlot(y), prefix, suffix.c_str(), p->flags, diffs);
                } else if (!PlainMemberEqual<Tag>(x, y, false)) {
                    PropertyDiffSet::AddPath(prefix, suffix.c_str(), diffs);
                }
            });
        }
    }
}

}  // namespace Ostik
