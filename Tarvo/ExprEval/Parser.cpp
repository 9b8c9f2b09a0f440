/*
 * Turns expression text into tokens, and tokens into a node tree. BuildTokens scans the text once,
 * skipping blanks and "#" comments up to a line end, and records each token's first and last
 * character so that errors can point into the text. ParseRegion picks the loosest construct at a
 * region's top level, checking in this order: semicolon, first "=", last binary "+" or "-", last
 * "*" or "/", leading sign, last "^", call, single name or number, and surrounding parentheses.
 * The chosen node's Parse then calls back into ParseRegion for the sub-regions.
 */
#include "Tarvo/ExprEval/Parser.h"

#include "Tarvo/ExprEval/Except.h"
#include "Tarvo/ExprEval/Expr.h"
#include "Tarvo/ExprEval/FuncList.h"
#include "Tarvo/ExprEval/Node.h"

namespace ExprEval {

namespace {

// Marks a position not yet found in the region scan.
constexpr uint64_t none = Exception::npos;

// ASCII only: bytes of 0x80 and above start no token whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool startsName(char c) { return isLetter(c) || c == '_'; }

Token::TokenType operatorType(char c)
{
    switch (c) {
    case '(': return Token::TypeOpenParenthesis;
    case ')': return Token::TypeCloseParenthesis;
    case '=': return Token::TypeEqual;
    case '+': return Token::TypePlus;
    case '-': return Token::TypeHyphen;
    case '*': return Token::TypeAsterisk;
    case '/': return Token::TypeForwardSlash;
    case '^': return Token::TypeHat;
    case '&': return Token::TypeAmpersand;
    case ',': return Token::TypeComma;
    case ';': return Token::TypeSemicolon;
    default: return Token::TypeUnknown;
    }
}

bool isOperatorBeforeSign(Token::TokenType t)
{
    // True for "=", "+", "-", "*", "/" and "^" (types 3 to 8). A "+" or "-" after one of these, or
    // at a region's start, is a sign rather than a binary operator.
    return t >= Token::TypeEqual && t <= Token::TypeHat;
}

} // namespace

Parser::Parser(Expression* expression) : m_expression(expression)
{
    if (!expression)
        throw NullPointerException("Parser::Parser");
}

std::unique_ptr<Node> Parser::Parse(const std::string& text)
{
    BuildTokens(text);
    // BuildTokens already throws on empty text; this catches text that holds only blanks or
    // comments.
    if (m_tokens.empty())
        throw EmptyExpressionException();
    return ParseRegion(0, m_tokens.size() - 1);
}

void Parser::BuildTokens(const std::string& text)
{
    // Tokens from an earlier parse are dropped first, so after a throw only the tokens read before
    // the error remain.
    m_tokens.clear();
    if (text.empty())
        throw EmptyExpressionException();

    const std::size_t len = text.size();
    bool comment = false;
    std::size_t pos = 0;
    while (pos < len) {
        const char c = text[pos];
        // A line end separates tokens and also ends a "#" comment.
        if (c == '\n' || c == '\r') {
            comment = false;
            ++pos;
            continue;
        }
        if (comment) {
            ++pos;
            continue;
        }
        if (c == '#') {
            comment = true;
            ++pos;
            continue;
        }
        const Token::TokenType op = operatorType(c);
        if (op != Token::TypeUnknown) {
            m_tokens.emplace_back(op, pos, pos);
            ++pos;
            continue;
        }
        if (isDigit(c) || c == '.') {
            // No exponent and no sign: "1e5" is the number 1 and the name e5.
            // The digits gather in extended precision and are rounded once.
            const std::size_t start = pos;
            // Every digit, before or after the point, goes into value, and divisor grows by 10 per
            // fraction digit: "12.5" gives 125 / 10 = 12.5, and a lone "." gives 0 / 1 = 0.
            long double value = 0.0L;
            long double divisor = 1.0L;
            while (pos < len && isDigit(text[pos]))
                value = value * 10.0L + (text[pos++] - '0');
            if (pos < len && text[pos] == '.') {
                ++pos;
                while (pos < len && isDigit(text[pos])) {
                    value = value * 10.0L + (text[pos++] - '0');
                    divisor *= 10.0L;
                }
            }
            // pos has moved past the last character read, so the token ends at pos - 1.
            m_tokens.emplace_back(static_cast<double>(value / divisor), start, pos - 1);
            continue;
        }
        if (startsName(c)) {
            const std::size_t start = pos;
            while (pos < len) {
                const char n = text[pos];
                if (startsName(n) || isDigit(n)) {
                    ++pos;
                } else if (n == '.' && pos + 1 < len && startsName(text[pos + 1])) {
                    ++pos;
                } else {
                    break;
                }
            }
            m_tokens.emplace_back(text.substr(start, pos - start), start, pos - 1);
            continue;
        }
        if (c == ' ' || c == '\t') {
            ++pos;
            continue;
        }
        // Any other character stops the scan, with the error at that one character.
        throwAt(UnknownTokenException(), pos, pos);
    }
}

std::unique_ptr<Node> Parser::ParseRegion(uint64_t start, uint64_t end)
{
    // Dropping a sign or a pair of parentheses starts over on the smaller
    // region, so that nesting costs no stack.
    for (;;) {
        // An empty or out-of-range region has no node, and this error carries no position.
        if (start > end || end >= m_tokens.size())
            throw SyntaxException();

        int64_t depth = 0;
        uint64_t callOpen = none, callClose = none, assign = none, firstSign = none;
        uint64_t plusMinus = none, mulDiv = none, power = none;
        bool semicolon = false;
        for (uint64_t i = start; i <= end; ++i) {
            const Token& t = m_tokens[i];
            const Token::TokenType type = t.GetType();
            if (type == Token::TypeOpenParenthesis) {
                // callOpen keeps the first top-level "(" and callClose the ")" that first brings
                // depth back to 0, which is that "(" partner's.
                if (depth == 0 && callOpen == none)
                    callOpen = i;
                ++depth;
                continue;
            }
            if (type == Token::TypeCloseParenthesis) {
                // A ")" with no open partner in this region is an error at that ")".
                if (depth == 0)
                    throwAt(UnmatchedParenthesisException(), t.GetStart(), t.GetEnd());
                if (--depth == 0 && callClose == none)
                    callClose = i;
                continue;
            }
            // Only top-level tokens decide the node; everything inside parentheses is left to a
            // deeper region.
            if (depth != 0)
                continue;
            switch (type) {
            case Token::TypeEqual:
                // The first "=" is kept, so "a=b=1" splits as a = (b=1).
                if (assign == none)
                    assign = i;
                break;
            case Token::TypePlus:
            case Token::TypeHyphen:
                // At the region's start or after another operator, "+" or "-" is a sign and only
                // the first one is remembered. Elsewhere the last one wins, so "8-3-2" splits as
                // (8-3)-2 = 3.
                if (i == start || isOperatorBeforeSign(m_tokens[i - 1].GetType())) {
                    if (firstSign == none)
                        firstSign = i;
                } else {
                    plusMinus = i;
                }
                break;
            case Token::TypeAsterisk:
            case Token::TypeForwardSlash:
                // The last "*" or "/" wins for the same reason: "8/4/2" is (8/4)/2 = 1.
                mulDiv = i;
                break;
            case Token::TypeHat:
                // The last "^" also wins, so "2^3^2" is (2^3)^2 = 64.
                power = i;
                break;
            case Token::TypeSemicolon:
                semicolon = true;
                break;
            default:
                break;
            }
        }
        if (depth != 0)
            throwAt(UnmatchedParenthesisException(), m_tokens[end].GetStart(), m_tokens[end].GetEnd());

        NodePtr node;
        uint64_t position = 0;
        // The order of these checks sets precedence, loosest first.
        if (semicolon) {
            node = std::make_unique<MultiNode>(m_expression);
        } else if (assign != none) {
            node = std::make_unique<AssignNode>(m_expression);
            position = assign;
        } else if (plusMinus != none) {
            if (m_tokens[plusMinus].GetType() == Token::TypePlus)
                node = std::make_unique<AddNode>(m_expression);
            else
                node = std::make_unique<SubtractNode>(m_expression);
            position = plusMinus;
        } else if (mulDiv != none) {
            if (m_tokens[mulDiv].GetType() == Token::TypeAsterisk)
                node = std::make_unique<MultiplyNode>(m_expression);
            else
                node = std::make_unique<DivideNode>(m_expression);
            position = mulDiv;
        } else if (firstSign == start) {
            if (m_tokens[start].GetType() == Token::TypePlus) {
                ++start;
                continue;
            }
            node = std::make_unique<NegateNode>(m_expression);
            position = start;
        } else if (power != none) {
            node = std::make_unique<ExponentNode>(m_expression);
            position = power;
        } else if (firstSign != none) {
            throwAt(SyntaxException(), m_tokens[firstSign].GetStart(), m_tokens[firstSign].GetEnd());
        } else if (m_tokens[start].GetType() != Token::TypeOpenParenthesis) {
            const Token& first = m_tokens[start];
            // A token followed directly by "(" is a call, and the call's ")" must end the region:
            // "f(1)(2)" fails, while "f(1)+1" was already split at the "+".
            if (callOpen != none && callOpen == start + 1) {
                if (callClose != end)
                    throwAt(SyntaxException(), m_tokens[callOpen].GetStart(),
                            m_tokens[callClose].GetEnd());
                FunctionList* functions = m_expression->GetFunctionList();
                if (!functions)
                    throwAt(NoFunctionListException(), first.GetStart(), first.GetEnd());
                std::unique_ptr<FunctionNode> call = functions->Create(first.GetIdentifier(), m_expression);
                if (!call)
                    throwAt(NotFoundException(first.GetIdentifier()), first.GetStart(), first.GetEnd());
                call->Parse(*this, callOpen, end, 0);
                // The call node has already parsed its own range, so it is returned as it is.
                return call;
            }
            // Two or more tokens without an operator ("2 3", "1,2") and a lone
            // "&" or "," carry no value: both are syntax errors.
            if (start != end)
                throwAt(SyntaxException(), first.GetStart(), m_tokens[end].GetEnd());
            if (first.GetType() == Token::TypeIdentifier)
                node = std::make_unique<VariableNode>(m_expression);
            else if (first.GetType() == Token::TypeValue)
                node = std::make_unique<ValueNode>(m_expression);
            else
                throwAt(SyntaxException(), first.GetStart(), first.GetEnd());
        } else {
            // callOpen is the region's "(" and callClose its partner.
            if (callClose != end || callClose == start + 1)
                throwAt(SyntaxException(), m_tokens[start].GetStart(), m_tokens[callClose].GetEnd());
            ++start;
            --end;
            continue;
        }
        // The position is the operator's index, or 0 for a statement list, number or variable.
        node->Parse(*this, start, end, position);
        return node;
    }
}

} // namespace ExprEval
