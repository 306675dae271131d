#pragma once
// The live transcript's entries: a list used as a `std::vector<TranscriptEntry>` is (indexes,
// random-access iterators that give the entries themselves, insert and erase anywhere), whose
// entries each sit in an allocation of their own. An entry inserted, removed or moved in the
// middle of a long transcript then shifts one pointer per entry behind it, not a whole entry of a
// few hundred bytes: a late steer moved to the end of 50k entries stays a short hold of the lock.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/transcript_entry.hpp"

namespace corvane {

class EntryList {
    using Slot = std::unique_ptr<TranscriptEntry>;
    using Slots = std::vector<Slot>;

public:
    using value_type = TranscriptEntry;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = TranscriptEntry&;
    using const_reference = TranscriptEntry const&;

    template <bool Const>
    class basic_iterator {
        using SlotPointer = std::conditional_t<Const, Slot const*, Slot*>;

    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TranscriptEntry;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, TranscriptEntry const&, TranscriptEntry&>;
        using pointer = std::conditional_t<Const, TranscriptEntry const*, TranscriptEntry*>;

        basic_iterator() = default;
        explicit basic_iterator(SlotPointer slot) : m_slot(slot) {}
        // A mutable iterator passes where a const one is wanted.
        operator basic_iterator<true>() const
            requires(!Const)
        {
            return basic_iterator<true>(m_slot);
        }

        reference operator*() const { return **m_slot; }
        pointer operator->() const { return m_slot->get(); }
        reference operator[](difference_type n) const { return *m_slot[n]; }
        basic_iterator& operator++() {
            ++m_slot;
            return *this;
        }
        basic_iterator operator++(int) { return basic_iterator(m_slot++); }
        basic_iterator& operator--() {
            --m_slot;
            return *this;
        }
        basic_iterator operator--(int) { return basic_iterator(m_slot--); }
        basic_iterator& operator+=(difference_type n) {
            m_slot += n;
            return *this;
        }
        basic_iterator& operator-=(difference_type n) {
            m_slot -= n;
            return *this;
        }
        friend basic_iterator operator+(basic_iterator it, difference_type n) { return it += n; }
        friend basic_iterator operator+(difference_type n, basic_iterator it) { return it += n; }
        friend basic_iterator operator-(basic_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(basic_iterator a, basic_iterator b) { return a.m_slot - b.m_slot; }
        friend bool operator==(basic_iterator a, basic_iterator b) { return a.m_slot == b.m_slot; }
        friend auto operator<=>(basic_iterator a, basic_iterator b) { return a.m_slot <=> b.m_slot; }

    private:
        friend class EntryList;
        SlotPointer m_slot = nullptr;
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
        m_slots.reserve(other.m_slots.size());
        for (auto const& slot : other.m_slots) m_slots.push_back(std::make_unique<TranscriptEntry>(*slot));
    }
    EntryList(EntryList&&) noexcept = default;
    EntryList& operator=(EntryList const& other) {
        if (this != &other) *this = EntryList(other);
        return *this;
    }
    EntryList& operator=(EntryList&&) noexcept = default;
    EntryList& operator=(std::initializer_list<TranscriptEntry> entries) {
        return *this = std::vector<TranscriptEntry>(entries);
    }
    EntryList& operator=(std::vector<TranscriptEntry> entries) {
        m_slots.clear();
        assign_from(std::move(entries));
        return *this;
    }

    [[nodiscard]] size_type size() const { return m_slots.size(); }
    [[nodiscard]] bool empty() const { return m_slots.empty(); }
    void reserve(size_type n) { m_slots.reserve(n); }

    [[nodiscard]] reference operator[](size_type i) { return *m_slots[i]; }
    [[nodiscard]] const_reference operator[](size_type i) const { return *m_slots[i]; }
    [[nodiscard]] reference at(size_type i) { return *m_slots.at(i); }
    [[nodiscard]] const_reference at(size_type i) const { return *m_slots.at(i); }
    [[nodiscard]] reference front() { return *m_slots.front(); }
    [[nodiscard]] const_reference front() const { return *m_slots.front(); }
    [[nodiscard]] reference back() { return *m_slots.back(); }
    [[nodiscard]] const_reference back() const { return *m_slots.back(); }

    [[nodiscard]] iterator begin() { return iterator(m_slots.data()); }
    [[nodiscard]] iterator end() { return iterator(m_slots.data() + m_slots.size()); }
    [[nodiscard]] const_iterator begin() const { return const_iterator(m_slots.data()); }
    [[nodiscard]] const_iterator end() const { return const_iterator(m_slots.data() + m_slots.size()); }
    [[nodiscard]] const_iterator cbegin() const { return begin(); }
    [[nodiscard]] const_iterator cend() const { return end(); }
    [[nodiscard]] reverse_iterator rbegin() { return reverse_iterator(end()); }
    [[nodiscard]] reverse_iterator rend() { return reverse_iterator(begin()); }
    [[nodiscard]] const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    [[nodiscard]] const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    void push_back(TranscriptEntry entry) { m_slots.push_back(std::make_unique<TranscriptEntry>(std::move(entry))); }
    template <class... Args>
    reference emplace_back(Args&&... args) {
        return *m_slots.emplace_back(std::make_unique<TranscriptEntry>(std::forward<Args>(args)...));
    }
    void pop_back() { m_slots.pop_back(); }
    iterator insert(const_iterator at, TranscriptEntry entry) {
        auto const placed = m_slots.insert(slot_at(at), std::make_unique<TranscriptEntry>(std::move(entry)));
        return iterator(&*placed);
    }
    template <std::input_iterator It>
    iterator insert(const_iterator at, It first, It last) {
        Slots added;
        for (; first != last; ++first) added.push_back(std::make_unique<TranscriptEntry>(*first));
        auto const offset = at - begin();
        m_slots.insert(slot_at(at), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        return begin() + offset;
    }
    iterator erase(const_iterator at) { return begin() + (m_slots.erase(slot_at(at)) - m_slots.begin()); }
    iterator erase(const_iterator first, const_iterator last) {
        return begin() + (m_slots.erase(slot_at(first), slot_at(last)) - m_slots.begin());
    }
    void clear() { m_slots.clear(); }

    // The entries as a plain list of values (a copy of each).
    [[nodiscard]] std::vector<TranscriptEntry> to_vector() const { return {begin(), end()}; }

    friend bool operator==(EntryList const& a, EntryList const& b) { return std::ranges::equal(a, b); }
    friend bool operator==(EntryList const& a, std::vector<TranscriptEntry> const& b) { return std::ranges::equal(a, b); }

    template <class Pred>
    friend size_type erase_if(EntryList& list, Pred pred) {
        auto const before = list.m_slots.size();
        std::erase_if(list.m_slots, [&](Slot const& slot) { return pred(std::as_const(*slot)); });
        return before - list.m_slots.size();
    }

private:
    void assign_from(std::vector<TranscriptEntry>&& entries) {
        m_slots.reserve(entries.size());
        for (auto& entry : entries) m_slots.push_back(std::make_unique<TranscriptEntry>(std::move(entry)));
    }
    [[nodiscard]] Slots::iterator slot_at(const_iterator at) {
        return m_slots.begin() + (at.m_slot - static_cast<Slot const*>(m_slots.data()));
    }

    Slots m_slots;
};

}  // namespace corvane
