#pragma once
// A list held in pieces that copies share: a copy copies the table of pieces (a pointer per piece),
// and a change copies only the piece it falls in while another copy still holds that piece. So a
// copy taken to be read elsewhere stays cheap to change after, however long the list.
//
// A piece is split in halves when it grows past twice `PieceSize`, and dropped when its last value
// is erased. The start of each piece is kept, so a position is found by a binary search.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "model/sole_holder.hpp"

namespace corvane {

template <class T, std::size_t PieceSize>
class SharedPieces {
    using Piece = std::vector<T>;

public:
    using value_type = T;
    static constexpr std::size_t piece_size = PieceSize;

    class const_iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = T const&;
        using pointer = T const*;
        using iterator_category = std::forward_iterator_tag;
        const_iterator() = default;
        reference operator*() const { return (*m_list->m_pieces[m_piece])[m_offset]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++m_offset == m_list->m_pieces[m_piece]->size()) {
                ++m_piece;
                m_offset = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            auto const was = *this;
            ++*this;
            return was;
        }
        bool operator==(const_iterator const& other) const {
            return m_piece == other.m_piece && m_offset == other.m_offset;
        }

    private:
        friend class SharedPieces;
        const_iterator(SharedPieces const* list, std::size_t piece, std::size_t offset)
            : m_list(list), m_piece(piece), m_offset(offset) {}
        SharedPieces const* m_list = nullptr;
        std::size_t m_piece = 0;
        std::size_t m_offset = 0;
    };
    using iterator = const_iterator;

    SharedPieces() = default;
    SharedPieces(std::vector<T> const& values) {
        for (auto const& value : values) push_back(value);
    }
    SharedPieces(std::initializer_list<T> values) {
        for (auto const& value : values) push_back(value);
    }
    // Takes the values over without copying them: a list read from text becomes its pieces, each as
    // large as it needs to be (a short list, the common case, is its one piece).
    explicit SharedPieces(std::vector<T>&& values) : m_size(values.size()) {
        if (values.size() <= piece_size) {
            if (!values.empty()) {
                m_pieces.push_back(std::make_shared<Piece>(std::move(values)));
                m_starts.push_back(0);
            }
            return;
        }
        m_pieces.reserve((values.size() + piece_size - 1) / piece_size);
        m_starts.reserve(m_pieces.capacity());
        for (std::size_t from = 0; from < values.size(); from += piece_size) {
            auto const to = std::min(values.size(), from + piece_size);
            m_pieces.push_back(
                std::make_shared<Piece>(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(from)),
                                        std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(to))));
            m_starts.push_back(from);
        }
    }

    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] T const& operator[](std::size_t at) const {
        auto const [piece, offset] = locate(at);
        return (*m_pieces[piece])[offset];
    }
    [[nodiscard]] const_iterator begin() const { return {this, 0, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, m_pieces.size(), 0}; }
    // The iterator at position `i` (the end when `i` is the size or more).
    [[nodiscard]] const_iterator at(std::size_t i) const {
        if (i >= m_size) return end();
        auto const [piece, offset] = locate(i);
        return {this, piece, offset};
    }

    void push_back(T value) {
        if (m_pieces.empty() || m_pieces.back()->size() >= piece_size) {
            auto piece = std::make_shared<Piece>();
            piece->reserve(piece_size);
            m_pieces.push_back(std::move(piece));
            m_starts.push_back(m_size);
        }
        writable(m_pieces.size() - 1).push_back(std::move(value));
        ++m_size;
    }
    // Before the value at `at` (at the end when `at` is the size).
    void insert(std::size_t at, T value) {
        if (at >= m_size) return push_back(std::move(value));
        auto const [piece, offset] = locate(at);
        Piece& held = writable(piece);
        held.insert(held.begin() + static_cast<std::ptrdiff_t>(offset), std::move(value));
        ++m_size;
        shift_starts(piece + 1, 1);
        if (held.size() <= 2 * piece_size) return;
        auto const half = static_cast<std::ptrdiff_t>(held.size() / 2);
        auto second = std::make_shared<Piece>(std::make_move_iterator(held.begin() + half),
                                              std::make_move_iterator(held.end()));
        held.erase(held.begin() + half, held.end());
        m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(piece) + 1, std::move(second));
        m_starts.insert(m_starts.begin() + static_cast<std::ptrdiff_t>(piece) + 1,
                        m_starts[piece] + static_cast<std::size_t>(half));
    }
    void set(std::size_t at, T value) {
        auto const [piece, offset] = locate(at);
        writable(piece)[offset] = std::move(value);
    }
    void erase(std::size_t at) {
        auto const [piece, offset] = locate(at);
        --m_size;
        if (m_pieces[piece]->size() == 1) {
            m_pieces.erase(m_pieces.begin() + static_cast<std::ptrdiff_t>(piece));
            m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(piece));
            shift_starts(piece, -1);
            return;
        }
        Piece& held = writable(piece);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(offset));
        shift_starts(piece + 1, -1);
    }
    void clear() {
        m_pieces.clear();
        m_starts.clear();
        m_size = 0;
    }
    [[nodiscard]] std::vector<T> to_vector() const { return {begin(), end()}; }

    friend bool operator==(SharedPieces const& a, SharedPieces const& b) {
        return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(SharedPieces const& a, std::vector<T> const& b) {
        return a.m_size == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // The piece and place within it of the value at `at` (< size).
    [[nodiscard]] std::pair<std::size_t, std::size_t> locate(std::size_t at) const {
        auto const after = std::upper_bound(m_starts.begin(), m_starts.end(), at);
        auto const piece = static_cast<std::size_t>(after - m_starts.begin()) - 1;
        return {piece, at - m_starts[piece]};
    }
    // Piece `piece`, for writing: copied first when another list still holds it.
    Piece& writable(std::size_t piece) {
        auto& held = m_pieces[piece];
        if (held.use_count() > 1) {
            auto copy = std::make_shared<Piece>();
            copy->reserve(std::max(held->size() + 1, piece_size));
            copy->assign(held->begin(), held->end());
            held = std::move(copy);
        } else {
            // The last other holder may have let go on another thread just now: its reads come first.
            order_after_other_holders(held);
        }
        return *held;
    }
    // The starts of the pieces from `from` on, moved by `by`.
    void shift_starts(std::size_t from, std::ptrdiff_t by) {
        for (std::size_t p = from; p < m_starts.size(); ++p)
            m_starts[p] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_starts[p]) + by);
    }

    std::vector<std::shared_ptr<Piece>> m_pieces;  // none empty
    std::vector<std::size_t> m_starts;             // the position of each piece's first value
    std::size_t m_size = 0;
};

}  // namespace corvane
