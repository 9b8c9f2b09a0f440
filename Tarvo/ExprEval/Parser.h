#pragma once

// Tokens and the region parser. A parser lives for one Expression::Parse:
// it cuts the text into tokens, then turns a region of tokens into a node,
// finding the operator that binds loosest at the region's top level.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ExprEval {

class Expression;
class Node;

class Token {
public:
    enum TokenType : int32_t {
        TypeUnknown = 0,
        TypeOpenParenthesis = 1,
        TypeCloseParenthesis = 2,
        TypeEqual = 3,
        TypePlus = 4,
        TypeHyphen = 5,
        TypeAsterisk = 6,
        TypeForwardSlash = 7,
        TypeHat = 8,
        TypeAmpersand = 9,
        TypeComma = 10,
        TypeSemicolon = 11,
        TypeIdentifier = 12,
        TypeValue = 13,
    };

    Token(TokenType type, uint64_t start, uint64_t end) : m_type(type), m_start(start), m_end(end) {}
    Token(const std::string& identifier, uint64_t start, uint64_t end)
        : m_type(TypeIdentifier), m_identifier(identifier), m_start(start), m_end(end)
    {
    }
    Token(double value, uint64_t start, uint64_t end)
        : m_type(TypeValue), m_value(value), m_start(start), m_end(end)
    {
    }

    TokenType GetType() const { return m_type; }
    const std::string& GetIdentifier() const { return m_identifier; }
    double GetValue() const { return m_value; }
    uint64_t GetStart() const { return m_start; }
    uint64_t GetEnd() const { return m_end; }

private:
    TokenType m_type;
    std::string m_identifier;
    double m_value = 0.0;
    uint64_t m_start;
    uint64_t m_end;
};

class Parser {
public:
    explicit Parser(Expression* expression);

    Expression* GetExpression() const { return m_expression; }
    std::unique_ptr<Node> Parse(const std::string& text);
    void BuildTokens(const std::string& text);
    // The node of tokens start..end (inclusive).
    std::unique_ptr<Node> ParseRegion(uint64_t start, uint64_t end);
    const Token& operator[](uint64_t index) const { return m_tokens.at(index); }
    uint64_t GetTokenCount() const { return m_tokens.size(); }

private:
    Expression* m_expression;
    std::vector<Token> m_tokens;
};

} // namespace ExprEval
