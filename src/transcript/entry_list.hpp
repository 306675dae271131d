#pragma once
// The live transcript's entries: a list used as a `std::vector<TranscriptEntry>` is (indexes,
// random-access iterators that give the entries themselves, insert and erase anywhere), held in
// pieces of a few hundred entries, each entry in an allocation of its own, with an index from each
// id to the piece that holds it. An entry inserted, removed or moved in the middle of a long
// transcript then shifts the pointers of one piece and the starts of the pieces behind it, and an
// entry is found by its id by a look into one piece: a late steer moved to the end of 200k entries
// stays a short hold of the lock.
//
// The index follows every insertion and removal. An entry replaced in place through a reference
// keeps its place in the index by its old id: replace it by one of another id with `set` (or call
// `reindex` after rewriting entries by other means). A lookup that meets a stale place falls back
// to a scan, so a stale index slows it down, never makes it find another entry.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/transcript_entry.hpp"

namespace corvane {

class EntryList {
    using Slot = std::unique_ptr<TranscriptEntry>;
    struct Piece {
        std::vector<Slot> slots;
    };
    using PiecePointer = std::unique_ptr<Piece>;

public:
    // Pieces are filled to this many entries by appends and split in halves past twice as many.
    static constexpr std::size_t piece_size = 256;

    using value_type = TranscriptEntry;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = TranscriptEntry&;
    using const_reference = TranscriptEntry const&;

    template <bool Const>
    class basic_iterator {
        using List = std::conditional_t<Const, EntryList const, EntryList>;

    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TranscriptEntry;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, TranscriptEntry const&, TranscriptEntry&>;
        using pointer = std::conditional_t<Const, TranscriptEntry const*, TranscriptEntry*>;

        basic_iterator() = default;
        basic_iterator(List* list, std::size_t index) : m_list(list), m_index(index) {}
        // A mutable iterator passes where a const one is wanted.
        operator basic_iterator<true>() const
            requires(!Const)
        {
            return basic_iterator<true>(m_list, m_index);
        }

        reference operator*() const { return *slot(); }
        pointer operator->() const { return slot().get(); }
        reference operator[](difference_type n) const { return *(*this + n); }
        basic_iterator& operator++() {
            ++m_index;
            return *this;
        }
        basic_iterator operator++(int) {
            auto const was = *this;
            ++m_index;
            return was;
        }
        basic_iterator& operator--() {
            --m_index;
            return *this;
        }
        basic_iterator operator--(int) {
            auto const was = *this;
            --m_index;
            return was;
        }
        basic_iterator& operator+=(difference_type n) {
            m_index = static_cast<std::size_t>(static_cast<difference_type>(m_index) + n);
            return *this;
        }
        basic_iterator& operator-=(difference_type n) { return *this += -n; }
        friend basic_iterator operator+(basic_iterator it, difference_type n) { return it += n; }
        friend basic_iterator operator+(difference_type n, basic_iterator it) { return it += n; }
        friend basic_iterator operator-(basic_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(basic_iterator a, basic_iterator b) {
            return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
        }
        friend bool operator==(basic_iterator a, basic_iterator b) { return a.m_index == b.m_index; }
        friend auto operator<=>(basic_iterator a, basic_iterator b) { return a.m_index <=> b.m_index; }

    private:
        friend class EntryList;
        // The slot at the iterator, through the piece it last met: a walk finds the next piece
        // without a search.
        [[nodiscard]] Slot const& slot() const {
            if (m_index - m_from >= m_count) {
                auto const [piece, offset] = m_list->locate(m_index);
                m_piece = piece;
                m_from = m_list->m_starts[piece];
                m_count = m_list->m_pieces[piece]->slots.size();
            }
            return m_list->m_pieces[m_piece]->slots[m_index - m_from];
        }

        List* m_list = nullptr;
        std::size_t m_index = 0;
        mutable std::size_t m_piece = 0;
        mutable std::size_t m_from = 0;
        mutable std::size_t m_count = 0;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    EntryList() = default;
    EntryList(std::vector<TranscriptEntry> entries) { assign_from(std::move(entries)); }
    EntryList(std::initializer_list<TranscriptEntry> entries) : EntryList(std::vector<TranscriptEntry>(entries)) {}
    template <std::input_iterator It>
    EntryList(It first, It last) {
        for (; first != last; ++first) push_back(*first);
    }
    EntryList(EntryList const& other) {
        m_ids.reserve(other.m_ids.size());
        for (auto const& entry : other) push_back(entry);
    }
    EntryList(EntryList&& other) noexcept
        : m_pieces(std::move(other.m_pieces)),
          m_starts(std::move(other.m_starts)),
          m_size(std::exchange(other.m_size, 0)),
          m_ids(std::move(other.m_ids)) {
        other.clear();
    }
    EntryList& operator=(EntryList const& other) {
        if (this != &other) *this = EntryList(other);
        return *this;
    }
    EntryList& operator=(EntryList&& other) noexcept {
        if (this == &other) return *this;
        m_pieces = std::move(other.m_pieces);
        m_starts = std::move(other.m_starts);
        m_size = std::exchange(other.m_size, 0);
        m_ids = std::move(other.m_ids);
        other.clear();
        return *this;
    }
    EntryList& operator=(std::initializer_list<TranscriptEntry> entries) {
        return *this = std::vector<TranscriptEntry>(entries);
    }
    EntryList& operator=(std::vector<TranscriptEntry> entries) {
        clear();
        assign_from(std::move(entries));
        return *this;
    }

    [[nodiscard]] size_type size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    void reserve(size_type n) { m_ids.reserve(n); }

    [[nodiscard]] reference operator[](size_type i) { return *slot_at(i); }
    [[nodiscard]] const_reference operator[](size_type i) const { return *slot_at(i); }
    [[nodiscard]] reference at(size_type i) { return *checked(i); }
    [[nodiscard]] const_reference at(size_type i) const { return *checked(i); }
    [[nodiscard]] reference front() { return *m_pieces.front()->slots.front(); }
    [[nodiscard]] const_reference front() const { return *m_pieces.front()->slots.front(); }
    [[nodiscard]] reference back() { return *m_pieces.back()->slots.back(); }
    [[nodiscard]] const_reference back() const { return *m_pieces.back()->slots.back(); }

    [[nodiscard]] iterator begin() { return {this, 0}; }
    [[nodiscard]] iterator end() { return {this, m_size}; }
    [[nodiscard]] const_iterator begin() const { return {this, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, m_size}; }
    [[nodiscard]] const_iterator cbegin() const { return begin(); }
    [[nodiscard]] const_iterator cend() const { return end(); }
    [[nodiscard]] reverse_iterator rbegin() { return reverse_iterator(end()); }
    [[nodiscard]] reverse_iterator rend() { return reverse_iterator(begin()); }
    [[nodiscard]] const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    [[nodiscard]] const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    void push_back(TranscriptEntry entry) { append(std::make_unique<TranscriptEntry>(std::move(entry))); }
    template <class... Args>
    reference emplace_back(Args&&... args) {
        return *append(std::make_unique<TranscriptEntry>(std::forward<Args>(args)...));
    }
    void pop_back() { (void)erase_at(m_size - 1); }
    iterator insert(const_iterator at, TranscriptEntry entry) {
        auto const index = at.m_index;
        insert_at(index, std::make_unique<TranscriptEntry>(std::move(entry)));
        return {this, index};
    }
    template <std::input_iterator It>
    iterator insert(const_iterator at, It first, It last) {
        std::vector<Slot> added;
        for (; first != last; ++first) added.push_back(std::make_unique<TranscriptEntry>(*first));
        auto const index = at.m_index;
        for (std::size_t i = 0; i < added.size(); ++i) insert_at(index + i, std::move(added[i]));
        return {this, index};
    }
    iterator erase(const_iterator at) {
        (void)erase_at(at.m_index);
        return {this, at.m_index};
    }
    // Removes the entry at `i` and hands it over. (An entry moved out through a reference before
    // its erase leaves its id in the index: lookups still find only entries that hold it.)
    [[nodiscard]] TranscriptEntry take(size_type i) {
        return std::move(*erase_at(i));
    }
    iterator erase(const_iterator first, const_iterator last) {
        erase_range(first.m_index, last.m_index);
        return {this, first.m_index};
    }
    void clear() {
        m_pieces.clear();
        m_starts.clear();
        m_size = 0;
        m_ids.clear();
    }
    // Puts `entry` in place of the entry at `i`, whatever its id.
    void set(size_type i, TranscriptEntry entry) {
        auto const [piece, offset] = locate(i);
        Piece& held = *m_pieces[piece];
        forget(held.slots[offset]->id());
        *held.slots[offset] = std::move(entry);
        note(held.slots[offset]->id(), held);
    }

    // The place of the first entry with the id, and of the last; none when no entry has it.
    [[nodiscard]] std::optional<size_type> find_first(std::string_view id) const { return find(id, false); }
    [[nodiscard]] std::optional<size_type> find_last(std::string_view id) const { return find(id, true); }
    // How many entries have the id.
    [[nodiscard]] size_type count(std::string_view id) const {
        auto const place = m_ids.find(id);
        return place == m_ids.end() ? 0 : place->second.count;
    }
    [[nodiscard]] bool holds(std::string_view id) const { return find(id, false).has_value(); }
    // After entries were given other ids through references.
    void reindex() {
        m_ids.clear();
        for (auto const& piece : m_pieces)
            for (auto const& slot : piece->slots) note(slot->id(), *piece);
    }

    // The entries as a plain list of values (a copy of each).
    [[nodiscard]] std::vector<TranscriptEntry> to_vector() const { return {begin(), end()}; }

    friend bool operator==(EntryList const& a, EntryList const& b) { return std::ranges::equal(a, b); }
    friend bool operator==(EntryList const& a, std::vector<TranscriptEntry> const& b) { return std::ranges::equal(a, b); }

    template <class Pred>
    friend size_type erase_if(EntryList& list, Pred pred) {
        auto const before = list.m_size;
        std::vector<std::string> unplaced;
        // Piece by piece, so that the pieces kept stay the ones the index names.
        for (auto& piece : list.m_pieces)
            std::erase_if(piece->slots, [&](Slot const& slot) {
                if (!pred(std::as_const(*slot))) return false;
                if (list.forget_removed(slot->id())) unplaced.push_back(slot->id());
                return true;
            });
        list.settle_pieces(unplaced);
        return before - list.m_size;
    }

private:
    // Where an id is held: how many entries have it, and the piece of the entry when only one does.
    struct Place {
        std::uint32_t count = 0;
        Piece const* piece = nullptr;
    };
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    using Ids = std::unordered_map<std::string, Place, IdHash, std::equal_to<>>;

    void assign_from(std::vector<TranscriptEntry>&& entries) {
        m_ids.reserve(entries.size());
        for (auto& entry : entries) push_back(std::move(entry));
    }

    // The piece and place within it of the entry at `at` (< size).
    [[nodiscard]] std::pair<std::size_t, std::size_t> locate(std::size_t at) const {
        if (!m_starts.empty() && at >= m_starts.back()) return {m_starts.size() - 1, at - m_starts.back()};
        auto const after = std::upper_bound(m_starts.begin(), m_starts.end(), at);
        auto const piece = static_cast<std::size_t>(after - m_starts.begin()) - 1;
        return {piece, at - m_starts[piece]};
    }
    [[nodiscard]] Slot const& slot_at(std::size_t at) const {
        auto const [piece, offset] = locate(at);
        return m_pieces[piece]->slots[offset];
    }
    [[nodiscard]] Slot const& checked(std::size_t at) const {
        if (at >= m_size) throw std::out_of_range("EntryList::at");
        return slot_at(at);
    }

    Slot const& append(Slot slot) {
        if (m_pieces.empty() || m_pieces.back()->slots.size() >= piece_size) {
            auto piece = std::make_unique<Piece>();
            piece->slots.reserve(piece_size);
            m_pieces.push_back(std::move(piece));
            m_starts.push_back(m_size);
        }
        Piece& last = *m_pieces.back();
        note(slot->id(), last);
        ++m_size;
        return last.slots.emplace_back(std::move(slot));
    }
    void insert_at(std::size_t at, Slot slot) {
        if (at >= m_size) {
            (void)append(std::move(slot));
            return;
        }
        auto const [piece, offset] = locate(at);
        Piece& held = *m_pieces[piece];
        note(slot->id(), held);
        held.slots.insert(held.slots.begin() + static_cast<std::ptrdiff_t>(offset), std::move(slot));
        ++m_size;
        shift_starts(piece + 1, 1);
        if (held.slots.size() > 2 * piece_size) split(piece);
    }
    Slot erase_at(std::size_t at) {
        auto const [piece, offset] = locate(at);
        Piece& held = *m_pieces[piece];
        Slot removed = std::move(held.slots[offset]);
        held.slots.erase(held.slots.begin() + static_cast<std::ptrdiff_t>(offset));
        --m_size;
        if (held.slots.empty()) {
            m_pieces.erase(m_pieces.begin() + static_cast<std::ptrdiff_t>(piece));
            m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(piece));
            shift_starts(piece, -1);
        } else {
            shift_starts(piece + 1, -1);
        }
        forget(removed->id());
        return removed;
    }
    // The entries from `first` to `last`: the pieces in between go whole, the two at the ends lose
    // their part.
    void erase_range(std::size_t first, std::size_t last) {
        if (first >= last) return;
        if (last - first == 1) {
            (void)erase_at(first);
            return;
        }
        auto const [from, from_offset] = locate(first);
        auto const [to, to_offset] = locate(last - 1);
        std::vector<std::string> unplaced;
        for (auto p = from; p <= to; ++p) {
            auto& slots = m_pieces[p]->slots;
            auto const begin = p == from ? from_offset : 0;
            auto const end = p == to ? to_offset + 1 : slots.size();
            for (auto i = begin; i < end; ++i)
                if (forget_removed(slots[i]->id())) unplaced.push_back(slots[i]->id());
            slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(begin), slots.begin() + static_cast<std::ptrdiff_t>(end));
        }
        settle_pieces(unplaced);
    }
    // After removals: empty pieces go, and the ids once held twice and now once are placed again.
    void settle_pieces(std::vector<std::string> const& unplaced) {
        std::erase_if(m_pieces, [](PiecePointer const& piece) { return piece->slots.empty(); });
        restart_starts();
        for (auto const& id : unplaced)
            if (auto const place = m_ids.find(std::string_view(id)); place != m_ids.end() && place->second.count == 1)
                place->second.piece = piece_holding(id);
    }
    // The back half of piece `piece` becomes a piece of its own; the index follows its entries.
    void split(std::size_t piece) {
        Piece& held = *m_pieces[piece];
        auto const half = held.slots.size() / 2;
        auto second = std::make_unique<Piece>();
        second->slots.reserve(std::max(piece_size, held.slots.size() - half));
        for (auto i = half; i < held.slots.size(); ++i) {
            if (auto const place = m_ids.find(std::string_view(held.slots[i]->id()));
                place != m_ids.end() && place->second.piece == &held)
                place->second.piece = second.get();
            second->slots.push_back(std::move(held.slots[i]));
        }
        held.slots.resize(half);
        auto const starts_at = m_starts[piece] + half;
        m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(piece) + 1, std::move(second));
        m_starts.insert(m_starts.begin() + static_cast<std::ptrdiff_t>(piece) + 1, starts_at);
    }
    void shift_starts(std::size_t from, std::ptrdiff_t by) {
        for (auto p = from; p < m_starts.size(); ++p)
            m_starts[p] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_starts[p]) + by);
    }
    void restart_starts() {
        m_starts.clear();
        m_size = 0;
        for (auto const& piece : m_pieces) {
            m_starts.push_back(m_size);
            m_size += piece->slots.size();
        }
    }

    void note(std::string const& id, Piece const& piece) {
        auto [place, added] = m_ids.try_emplace(id);
        if (++place->second.count == 1) place->second.piece = &piece;
    }
    // One entry with the id is gone: when one other is left, its piece is looked up.
    void forget(std::string_view id) {
        if (!forget_removed(id)) return;
        m_ids.find(id)->second.piece = piece_holding(id);
    }
    // As `forget`, leaving the place of a single entry left unknown; true when it is.
    bool forget_removed(std::string_view id) {
        auto const place = m_ids.find(id);
        if (place == m_ids.end()) return false;
        if (--place->second.count == 0) {
            m_ids.erase(place);
            return false;
        }
        if (place->second.count != 1) return false;
        place->second.piece = nullptr;
        return true;
    }
    // The piece of the first entry with the id, by a scan.
    [[nodiscard]] Piece const* piece_holding(std::string_view id) const {
        for (auto const& piece : m_pieces)
            for (auto const& slot : piece->slots)
                if (slot->id() == id) return piece.get();
        return nullptr;
    }
    [[nodiscard]] std::optional<std::size_t> scan(std::string_view id, bool from_end) const {
        if (from_end) {
            for (auto i = m_size; i-- > 0;)
                if ((*this)[i].id() == id) return i;
        } else {
            std::size_t i = 0;
            for (auto const& piece : m_pieces)
                for (auto const& slot : piece->slots) {
                    if (slot->id() == id) return i;
                    ++i;
                }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::size_t> find(std::string_view id, bool from_end) const {
        auto const place = m_ids.find(id);
        if (place == m_ids.end()) return std::nullopt;
        if (place->second.count != 1 || place->second.piece == nullptr) return scan(id, from_end);
        // The piece's number, from the pieces' order: a look into the table of pieces, not the entries.
        auto const found = std::ranges::find_if(m_pieces, [&](PiecePointer const& piece) { return piece.get() == place->second.piece; });
        if (found != m_pieces.end()) {
            auto const p = static_cast<std::size_t>(found - m_pieces.begin());
            auto const& slots = (*found)->slots;
            for (std::size_t i = 0; i < slots.size(); ++i)
                if (slots[i]->id() == id) return m_starts[p] + i;
        }
        return scan(id, from_end);  // the entry was given another id in place
    }

    std::vector<PiecePointer> m_pieces;   // none empty
    std::vector<std::size_t> m_starts;    // the position of each piece's first entry
    std::size_t m_size = 0;
    Ids m_ids;
};

}  // namespace corvane
