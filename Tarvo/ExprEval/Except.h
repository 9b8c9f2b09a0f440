#pragma once

// The error family of the expression evaluator. Every error is thrown by
// value as one of these classes; the type code tells the classes apart for
// callers that only see the base (the value modifier logs it).

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

namespace ExprEval {

class Exception : public std::exception {
public:
    // Type codes, one per class.
    enum Type : int32_t {
        BaseException = 1,
        NotFound = 2,
        AlreadyExists = 3,
        NullPointer = 4,
        Math = 5,
        DivideByZero = 6,
        NoValueList = 7,
        NoFunctionList = 8,
        Abort = 9,
        EmptyExpression = 10,
        UnknownToken = 11,
        InvalidArgumentCount = 12,
        ConstantAssign = 13,
        ConstantReference = 14,
        Syntax = 15,
        UnmatchedParenthesis = 16,
    };

    // Position value of an exception that carries none.
    static constexpr uint64_t npos = std::numeric_limits<uint64_t>::max();

    Exception() = default;
    ~Exception() override = default;

    int32_t GetType() const { return m_type; }
    const std::string& GetValue() const { return m_value; }
    void SetStart(uint64_t start) { m_start = start; }
    void SetEnd(uint64_t end) { m_end = end; }
    uint64_t GetStart() const { return m_start; }
    uint64_t GetEnd() const { return m_end; }

protected:
    Exception(int32_t type, std::string value) : m_type(type), m_value(std::move(value)) {}

private:
    int32_t m_type = BaseException;
    std::string m_value;
    uint64_t m_start = npos;
    uint64_t m_end = npos;
};

#define EXPREVAL_EXCEPTION_WITH_VALUE(Name, Code)                                   \
    class Name : public Exception {                                                 \
    public:                                                                         \
        explicit Name(const std::string& value) : Exception(Code, value) {}        \
    };
#define EXPREVAL_EXCEPTION(Name, Code)                                              \
    class Name : public Exception {                                                 \
    public:                                                                         \
        Name() : Exception(Code, std::string()) {}                                  \
    };

EXPREVAL_EXCEPTION_WITH_VALUE(NotFoundException, NotFound)
EXPREVAL_EXCEPTION_WITH_VALUE(AlreadyExistsException, AlreadyExists)
EXPREVAL_EXCEPTION_WITH_VALUE(NullPointerException, NullPointer)
EXPREVAL_EXCEPTION_WITH_VALUE(MathException, Math)
EXPREVAL_EXCEPTION(DivideByZeroException, DivideByZero)
EXPREVAL_EXCEPTION(NoValueListException, NoValueList)
EXPREVAL_EXCEPTION(NoFunctionListException, NoFunctionList)
EXPREVAL_EXCEPTION(AbortException, Abort)
EXPREVAL_EXCEPTION(EmptyExpressionException, EmptyExpression)
EXPREVAL_EXCEPTION(UnknownTokenException, UnknownToken)
EXPREVAL_EXCEPTION_WITH_VALUE(InvalidArgumentCountException, InvalidArgumentCount)
EXPREVAL_EXCEPTION_WITH_VALUE(ConstantAssignException, ConstantAssign)
EXPREVAL_EXCEPTION_WITH_VALUE(ConstantReferenceException, ConstantReference)
EXPREVAL_EXCEPTION(SyntaxException, Syntax)
EXPREVAL_EXCEPTION(UnmatchedParenthesisException, UnmatchedParenthesis)

#undef EXPREVAL_EXCEPTION_WITH_VALUE
#undef EXPREVAL_EXCEPTION

// Sets the positions and throws; the parser's one way of raising a located
// error.
template <class E>
[[noreturn]] void throwAt(E error, uint64_t start, uint64_t end)
{
    error.SetStart(start);
    error.SetEnd(end);
    throw error;
}

} // namespace ExprEval
