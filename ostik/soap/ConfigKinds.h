#pragma once
// The plain kinds of the configuration text form and how each travels: the
// class of its boxed (or array) value and the visitor operation that moves
// it. The reader and the writer dispatch through this one table.

#include <string>
#include <vector>

#include "ostik/soap/ConfigSerializeVisitor.h"
#include "ostik/typeSystem/Records.h"
#include "ostik/typeSystem/TextValues.h"
#include "quillet/system/DateTime.h"

namespace Ostik::Detail {

// Calls f.template operator()<T>(visit) for kinds 1 to 14, where T is the
// value class and visit the operation; false for every other kind.
template <class F>
bool DispatchPlainKind(TypeKind kind, F&& f) {
    using V = SerializeVisitor;
    switch (kind) {
        case TypeKind::Boolean: f.template operator()<bool>(&V::VisitBool); return true;
        case TypeKind::Byte: f.template operator()<signed char>(&V::VisitByte); return true;
        case TypeKind::Short: f.template operator()<short>(&V::VisitShort); return true;
        case TypeKind::Int: f.template operator()<int>(&V::VisitInt); return true;
        case TypeKind::Long: f.template operator()<long>(&V::VisitLong); return true;
        case TypeKind::Float: f.template operator()<float>(&V::VisitFloat); return true;
        case TypeKind::Double: f.template operator()<double>(&V::VisitDouble); return true;
        case TypeKind::String: f.template operator()<std::string>(&V::VisitString); return true;
        case TypeKind::TypeName: f.template operator()<TypeName>(&V::VisitString); return true;
        case TypeKind::MethodName: f.template operator()<MethodName>(&V::VisitString); return true;
        case TypeKind::PropertyPath:
            f.template operator()<PropertyPath>(&V::VisitString);
            return true;
        case TypeKind::DateTime:
            f.template operator()<Quillet::System::DateTime>(&V::VisitDateTime);
            return true;
        case TypeKind::Uri: f.template operator()<Uri>(&V::VisitUri); return true;
        case TypeKind::Binary:
            f.template operator()<std::vector<unsigned char>>(&V::VisitBinary);
            return true;
        default: return false;
    }
}

}  // namespace Ostik::Detail
