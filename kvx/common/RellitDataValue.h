#pragma once
// The values of the API data model. Every value lives in a shared pointer
// and can hand one to itself out, so a visitor may keep what it is shown.
// Only the void value exists so far.

#include <cstdint>
#include <memory>
#include <string>

namespace Rellit::Data {

enum class DataType : int32_t { Void = 0 };

class VoidValue;

class DataValueVisitor {
  public:
    virtual void Visit(const std::shared_ptr<VoidValue>& value) = 0;

  protected:
    ~DataValueVisitor() = default;
};

class DataValue : public std::enable_shared_from_this<DataValue> {
  public:
    virtual ~DataValue() = default;
    virtual DataType GetType() const = 0;
    virtual std::string ToString() const = 0;
    // Hands the visitor a shared pointer to this value.
    virtual void Accept(DataValueVisitor& visitor) = 0;
};

// "No value": type Void, text "NULL".
class VoidValue final : public DataValue {
    struct Token {};

  public:
    // One allocation for the value and its counts.
    static std::shared_ptr<VoidValue> Create() {
        return std::make_shared<VoidValue>(Token{});
    }
    explicit VoidValue(Token) {}

    DataType GetType() const override { return DataType::Void; }
    std::string ToString() const override { return "NULL"; }
    void Accept(DataValueVisitor& visitor) override;
};

}  // namespace Rellit::Data
