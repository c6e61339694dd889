// Our own objects that the Windows Runtime calls (the completion handler, the property list and
// its iterator) as the runtime sees them: every interface it may ask for, the strings they hand
// out, and no C++ exception ever leaving a slot.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "flashtool/i2c/winrt/runtime_objects.h"
#include "tests/i2c/winrt/fake_runtime.h"

namespace pd::winrt {
namespace {

// Calls the list, its iterator and the completion handler through their COM interfaces, as the
// runtime would, and checks what the caller is left holding: pointers, reference counts, strings
// and error codes. Each list comes from Make and its iterator from First, and a string maker
// passed to Make lets the later tests inject failures. Strings handed out belong to the test,
// which deletes them. Refs reads a count by adding a reference and returning what Release reports,
// so readings are meant to be compared with each other.
ULONG Refs(IUnknownAbi* object) {
  object->AddRef();
  return object->Release();
}

// An IID no object of ours has.
constexpr GUID kUnrelated = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

TEST(RuntimeObjects, AnswerEveryInterfaceTheRuntimeMayAskForWithOneIdentityAndCountedReferences) {
  const ComPtr<StringList> list = Make<StringList>(std::initializer_list<const wchar_t*>{L"key"});
  ComPtr<IIteratorString> iterator;
  ASSERT_EQ(list->lpVtbl->First(list.Get(), iterator.GetAddressOf()), S_OK);
  const ComPtr<CompletionWait<II2cDevice>> handler = Make<CompletionWait<II2cDevice>>();

  // The pointers here are borrowed: the ComPtrs above keep the objects alive until the test ends.
  struct Object {
    const char* name;
    IUnknownAbi* object;
    GUID own;
    bool inspectable;
    const wchar_t* className;  // what GetRuntimeClassName gives (inspectable objects)
  };
  // The static_cast picks the interface base first, so reinterpret_cast views the address a caller
  // of that interface would hold; casting straight from the object type would skip any base
  // offset.
  const Object objects[] = {
      {"IIterable<String>", reinterpret_cast<IUnknownAbi*>(static_cast<IIterableString*>(list.Get())),
       kIid<IIterableString>, true, L"Windows.Foundation.Collections.IIterable`1<String>"},
      {"IIterator<String>", reinterpret_cast<IUnknownAbi*>(iterator.Get()), kIid<IIteratorString>, true,
       L"Windows.Foundation.Collections.IIterator`1<String>"},
      {"completion handler", reinterpret_cast<IUnknownAbi*>(static_cast<AsyncOperationCompletedHandler<II2cDevice>*>(handler.Get())),
       kIid<AsyncOperationCompletedHandler<II2cDevice>>, false, nullptr},
  };
  for (const Object& o : objects) {
    SCOPED_TRACE(o.name);
    const struct {
      const char* name;
      GUID iid;
      bool answered;
    } asks[] = {
        {"IUnknown", kIid<IUnknownAbi>, true},
        {"IInspectable", kIid<IInspectableAbi>, o.inspectable},
        {"IAgileObject", kIid<IAgileObjectAbi>, true},
        {"its own", o.own, true},
        {"unrelated", kUnrelated, false},
    };
    for (const auto& a : asks) {
      SCOPED_TRACE(a.name);
      const ULONG before = Refs(o.object);
      // Starts as a non-null dummy, so the refused case passes only if QueryInterface itself
      // writes null.
      void* got = reinterpret_cast<void*>(1);
      const HRESULT hr = o.object->QueryInterface(a.iid, &got);
      if (a.answered) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(got, o.object) << "one identity: every interface asked for is the same pointer";
        EXPECT_EQ(Refs(o.object), before + 1) << "an answer holds a reference of its own";
        // Gives back the reference the answer came with; without this the count below could not
        // return to its starting value.
        if (got != nullptr) static_cast<IUnknownAbi*>(got)->Release();
      } else {
        EXPECT_EQ(hr, E_NOINTERFACE);
        EXPECT_EQ(got, nullptr);
      }
      // Holds for both branches: a refused request must not have left a reference behind either.
      EXPECT_EQ(Refs(o.object), before);
    }
    EXPECT_EQ(o.object->QueryInterface(kIid<IUnknownAbi>, nullptr), E_POINTER);
    if (o.inspectable) {
      // Only objects that answer IInspectable may be viewed this way, so the completion handler is
      // kept out by the flag.
      auto* inspectable = reinterpret_cast<IInspectableAbi*>(o.object);
      HSTRING name = nullptr;
      ASSERT_EQ(inspectable->lpVtbl->Inspectable.GetRuntimeClassName(inspectable, &name), S_OK);
      EXPECT_EQ(test::TextOf(name), o.className);
      WindowsDeleteString(name);
      // Starts at a value other than the expected one, so BaseTrust must have been written by the
      // call.
      TrustLevel trust = FullTrust;
      EXPECT_EQ(inspectable->lpVtbl->Inspectable.GetTrustLevel(inspectable, &trust), S_OK);
      EXPECT_EQ(trust, BaseTrust);
    }
  }
}

// GetMany from a fresh iterator over "a", "b", "c", in steps: what each step gives and where the
// iterator stands after it.
TEST(RuntimeObjects, GetManyGivesUpToItsCapacityAndMovesPastWhatItGave) {
  // With capacities 1 then 5, the first call takes "a" and the second finds two strings left, so
  // it gives "b" and "c" and leaves the iterator at the end. With 3 then 2, the second call still
  // succeeds but gives nothing.
  const struct {
    const char* name;
    std::vector<UINT32> capacities;  // one call each
    std::vector<std::wstring> last;  // what the last call gave
    std::wstring current;            // then; empty: at the end
  } cases[] = {
      {"capacity 0", {0}, {}, L"a"},
      {"smaller than the list", {2}, {L"a", L"b"}, L"c"},
      {"larger than the list", {5}, {L"a", L"b", L"c"}, L""},
      {"the rest", {1, 5}, {L"b", L"c"}, L""},
      {"after the end", {3, 2}, {}, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ComPtr<StringList> list = Make<StringList>(std::initializer_list<const wchar_t*>{L"a", L"b", L"c"});
    ComPtr<IIteratorString> it;
    ASSERT_EQ(list->lpVtbl->First(list.Get(), it.GetAddressOf()), S_OK);
    std::vector<std::wstring> got;
    for (const UINT32 capacity : c.capacities) {
      std::vector<HSTRING> items(capacity, nullptr);
      // Larger than any capacity in the table, so the bound check below fails if GetMany leaves
      // the count unwritten.
      UINT32 actual = 99;
      // A capacity of 0 goes with a null array, which must still succeed and leave the iterator on
      // "a".
      ASSERT_EQ(it->lpVtbl->GetMany(it.Get(), capacity, capacity > 0 ? items.data() : nullptr, &actual), S_OK);
      // Must stop the test, because the loop below indexes items up to this count.
      ASSERT_LE(actual, capacity);
      // Keeps the last call's strings only; those of earlier calls have already been deleted.
      got.clear();
      for (UINT32 i = 0; i < actual; ++i) {
        got.push_back(test::TextOf(items[i]));
        WindowsDeleteString(items[i]);
      }
    }
    EXPECT_EQ(got, c.last);
    // Neither true nor false, so an unwritten result matches neither expectation.
    boolean has = 2;
    ASSERT_EQ(it->lpVtbl->get_HasCurrent(it.Get(), &has), S_OK);
    EXPECT_EQ(has, !c.current.empty());
    HSTRING current = nullptr;
    if (c.current.empty()) {
      // A null HSTRING is a valid empty string, so the end has to be told by the error code.
      EXPECT_EQ(it->lpVtbl->get_Current(it.Get(), &current), kOutOfBounds);
    } else {
      ASSERT_EQ(it->lpVtbl->get_Current(it.Get(), &current), S_OK);
      EXPECT_EQ(test::TextOf(current), c.current);
      WindowsDeleteString(current);
    }
  }
}

// A string maker that cannot make "b".
HRESULT WithoutB(const wchar_t* text, UINT32 length, HSTRING* made) {
  // Compares by length and leaves the output untouched when it fails.
  if (std::wstring(text, length) == L"b") return E_OUTOFMEMORY;
  return WindowsCreateString(text, length, made);
}

// The maker succeeds for "a" and fails for "b", so GetMany fails with one string already made and
// has to undo it.
TEST(RuntimeObjects, GetManyThatFailsGivesNothingAndLosesNoString) {
  const ComPtr<StringList> list = Make<StringList>(std::initializer_list<const wchar_t*>{L"a", L"b", L"c"}, &WithoutB);
  ComPtr<IIteratorString> it;
  ASSERT_EQ(list->lpVtbl->First(list.Get(), it.GetAddressOf()), S_OK);
  HSTRING items[3] = {nullptr, nullptr, nullptr};
  UINT32 actual = 99;
  EXPECT_EQ(it->lpVtbl->GetMany(it.Get(), 3, items, &actual), E_OUTOFMEMORY);
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(items[0], nullptr) << "what was made is taken back";
  // The iterator stands where it stood: "a" is still the next string.
  HSTRING current = nullptr;
  ASSERT_EQ(it->lpVtbl->get_Current(it.Get(), &current), S_OK);
  EXPECT_EQ(test::TextOf(current), L"a");
  WindowsDeleteString(current);
  // A capacity of 1 stops short of "b", so this call succeeds and shows that the earlier failure
  // did not move the iterator.
  ASSERT_EQ(it->lpVtbl->GetMany(it.Get(), 1, items, &actual), S_OK);
  EXPECT_EQ(actual, 1u);
  EXPECT_EQ(test::TextOf(items[0]), L"a");
  WindowsDeleteString(items[0]);
}

HRESULT OutOfMemory(const wchar_t*, UINT32, HSTRING*) { throw std::bad_alloc(); }
HRESULT Broken(const wchar_t*, UINT32, HSTRING*) { throw std::runtime_error("broken"); }

TEST(RuntimeObjects, NoExceptionLeavesASlotTheRuntimeCalls) {
  const struct {
    const char* name;
    StringList::MakeString maker;
    HRESULT expected;
  } cases[] = {
      {"allocation", &OutOfMemory, E_OUTOFMEMORY},
      {"anything else", &Broken, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ComPtr<StringList> list = Make<StringList>(std::initializer_list<const wchar_t*>{L"a"}, c.maker);
    ComPtr<IIteratorString> it;
    // First succeeds even with a throwing maker: the strings are made when they are read, not when
    // the iterator is created.
    ASSERT_EQ(list->lpVtbl->First(list.Get(), it.GetAddressOf()), S_OK);
    HSTRING item = nullptr;
    UINT32 actual = 99;
    EXPECT_EQ(it->lpVtbl->get_Current(it.Get(), &item), c.expected);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(it->lpVtbl->GetMany(it.Get(), 1, &item, &actual), c.expected);
    EXPECT_EQ(actual, 0u);
  }
  EXPECT_EQ(Guarded([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  // An int is not derived from std::exception, so only a catch-all handler can turn it into
  // E_FAIL.
  EXPECT_EQ(Guarded([]() -> HRESULT { throw 42; }), E_FAIL);
}

}  // namespace
}  // namespace pd::winrt
