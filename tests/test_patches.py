"""The start-up's replacements in inspect and types: the state queries and types.coroutine
answer as the interpreter's own functions, and types._GeneratorWrapper also knows a
generator by its code's flag. Each case runs in fresh interpreters."""
import json
import textwrap
import unittest

import support

run_json = support.run_json

# Child code: every query of the replaced functions, as JSON. Values that are inspect's own
# constants are named as such, so identity shows.
PROBE = r'''
import inspect, json, sys, types

def outcome(call):
    try:
        value = call()
    except Exception as e:
        return ["raises", type(e).__name__, str(e)]
    return ["returns", describe(value)]

def describe(value):
    for name in ("GEN_CREATED", "GEN_RUNNING", "GEN_SUSPENDED", "GEN_CLOSED",
                 "CORO_CREATED", "CORO_RUNNING", "CORO_SUSPENDED", "CORO_CLOSED"):
        if value is getattr(inspect, name):
            return "inspect." + name
    if isinstance(value, list):
        return [describe(item) for item in value]
    if isinstance(value, (str, int, bool, type(None))):
        return [type(value).__name__, value]
    return type(value).__name__

results = {}
def gen():
    results["generator running"] = outcome(lambda: inspect.getgeneratorstate(g))
    yield 1
g = gen()
results["generator created"] = outcome(lambda: inspect.getgeneratorstate(g))
results["generator created, keyword"] = outcome(lambda: inspect.getgeneratorstate(generator=g))
next(g)
results["generator suspended"] = outcome(lambda: inspect.getgeneratorstate(g))
for _ in g:
    pass
results["generator closed"] = outcome(lambda: inspect.getgeneratorstate(g))

@types.coroutine
def pause():
    yield "paused"
async def coro():
    results["coroutine running"] = outcome(lambda: inspect.getcoroutinestate(c))
    await pause()
c = coro()
results["coroutine created"] = outcome(lambda: inspect.getcoroutinestate(c))
results["coroutine created, keyword"] = outcome(lambda: inspect.getcoroutinestate(coroutine=c))
c.send(None)
results["coroutine suspended"] = outcome(lambda: inspect.getcoroutinestate(c))
try:
    c.send(None)
except StopIteration:
    pass
results["coroutine closed"] = outcome(lambda: inspect.getcoroutinestate(c))

for label, call in [
        ("generator state of 42", lambda: inspect.getgeneratorstate(42)),
        ("generator state, no argument", lambda: inspect.getgeneratorstate()),
        ("generator state, two arguments", lambda: inspect.getgeneratorstate(g, g)),
        ("generator state, wrong keyword", lambda: inspect.getgeneratorstate(gen=g)),
        ("coroutine state of a generator", lambda: inspect.getcoroutinestate(g)),
        ("coroutine state, no argument", lambda: inspect.getcoroutinestate()),
        ("coroutine, not callable", lambda: types.coroutine(1)),
        ("coroutine, no argument", lambda: types.coroutine()),
        ("coroutine, wrong keyword", lambda: types.coroutine(function=gen)),
        ("coroutine of a raising function", lambda: types.coroutine(lambda: 1 / 0)()),
        ]:
    results[label] = outcome(call)

for f in (inspect.getgeneratorstate, inspect.getcoroutinestate, types.coroutine):
    results["shape of " + f.__name__] = [
        outcome(lambda: str(inspect.signature(f))), inspect.isfunction(f),
        outcome(lambda: f.__qualname__), outcome(lambda: f.__module__), f.__doc__,
        outcome(lambda: f.__defaults__), outcome(lambda: f.__kwdefaults__),
        outcome(lambda: f.__annotations__), outcome(lambda: vars(f)),
        outcome(lambda: f.__closure__)]

# types.coroutine on each kind of callable, then what a call of the result gives.
def plain_generator():
    return gen()
def not_generator():
    return 42
class Awaitable:
    def __await__(self):
        yield "awaited"
def returns_awaitable():
    return Awaitable()
async def native():
    return 1
def generator_function():
    x = yield 1
    return x

def coroutine_of(func):
    wrapped = types.coroutine(func)
    made = wrapped()
    info = [wrapped is func, type(wrapped).__name__, wrapped.__name__, describe(made),
            bool(wrapped.__code__.co_flags & 0x100) if hasattr(wrapped, "__code__") else None]
    if hasattr(made, "__await__"):
        it = made.__await__()
        info.append(it is made)
    if hasattr(made, "close"):
        made.close()
    return info

for label, func in [("generator function", generator_function),
                    ("plain function returning a generator", plain_generator),
                    ("plain function returning 42", not_generator),
                    ("plain function returning an awaitable", returns_awaitable),
                    ("async function", native),
                    ("builtin", iter),
                    ("keyword func", None)]:
    if func is None:
        results["coroutine " + label] = outcome(lambda: type(types.coroutine(func=not_generator)).__name__)
    else:
        results["coroutine " + label] = outcome(lambda: coroutine_of(func))

# A generator function under types.coroutine drives an await.
@types.coroutine
def ticks(n):
    total = 0
    for i in range(n):
        total += yield i
    return total
async def main():
    return await ticks(3)
m = main()
sent = [m.send(None), m.send(10), m.send(20)]
try:
    m.send(30)
except StopIteration as stop:
    sent.append(stop.value)
results["await a types.coroutine"] = sent

# _GeneratorWrapper on the interpreter's objects: what __iter__ / __await__ give.
wrappers = {}
for label, make in [("generator", gen), ("coroutine", coro), ("object", object)]:
    obj = make()
    w = types._GeneratorWrapper(obj)
    wrappers[label] = [iter(w) is obj, w.__await__() is obj, w.__name__, w.__qualname__]
    if hasattr(obj, "close"):
        obj.close()
results["generator wrapper"] = wrappers
results["generator wrapper, keyword"] = outcome(lambda: types._GeneratorWrapper(gen=gen()).__name__)
results["generator wrapper, no argument"] = outcome(lambda: types._GeneratorWrapper())
results["generator wrapper, two arguments"] = outcome(lambda: types._GeneratorWrapper(1, 2))
results["generator wrapper, signature"] = outcome(
    lambda: [str(inspect.signature(types._GeneratorWrapper.__init__)),
             types._GeneratorWrapper.__init__.__doc__])

print(json.dumps(results))
'''


class ReplacementsAnswerAsOriginalsTest(unittest.TestCase):
    def test_queries_answer_as_without_the_package(self):
        without = run_json(PROBE)
        with_package = run_json("import veskolin\n" + PROBE)
        # The reference itself: inspect's constants by identity, keyword calls accepted.
        self.assertEqual(without["generator created, keyword"], ["returns", "inspect.GEN_CREATED"])
        self.assertEqual(without["coroutine suspended"], ["returns", "inspect.CORO_SUSPENDED"])
        self.assertEqual(without["shape of coroutine"][:2], [["returns", ["str", "(func)"]], True])
        self.assertEqual(sorted(with_package), sorted(without))
        for query in without:
            with self.subTest(query):
                self.assertEqual(with_package[query], without[query])

    def test_replacements_are_new_functions_over_the_same_code(self):
        got = run_json("""
            import inspect, json, sys, types
            targets = [(inspect, "getgeneratorstate"), (inspect, "getcoroutinestate"),
                       (types, "coroutine")]
            originals = [getattr(m, name) for m, name in targets]
            init = types._GeneratorWrapper.__init__
            # The loop's names hold references too; counted before and after alike.
            refs = lambda: ([sys.getrefcount(f) for f in originals] +
                            [sys.getrefcount(f.__code__) for f in originals] +
                            [sys.getrefcount(init)])
            before = refs()
            import veskolin
            after = refs()
            replaced = [getattr(m, name) for m, name in targets]
            print(json.dumps({
                "new objects": [r is not o for r, o in zip(replaced, originals)],
                "same code and globals": [r.__code__ is o.__code__ and r.__globals__ is o.__globals__
                                          for r, o in zip(replaced, originals)],
                "plain functions": [type(r) is types.FunctionType for r in replaced],
                "reference changes": [a - b for a, b in zip(after, before)],
                "wrapper init replaced": types._GeneratorWrapper.__init__ is not init,
                "init qualname": types._GeneratorWrapper.__init__.__qualname__,
                "patch modules": sorted(n for n in sys.modules if n.startswith("veskolin_")),
            }))
        """)
        self.assertEqual(got, {
            "new objects": [True] * 3, "same code and globals": [True] * 3,
            "plain functions": [True] * 3,
            # Each module lets go of its original; each code gains its replacement; the
            # wrapper's original __init__ moves from the class to the runtime.
            "reference changes": [-1, -1, -1, 1, 1, 1, 0],
            "wrapper init replaced": True, "init qualname": "_GeneratorWrapper.__init__",
            "patch modules": [],
        })

    def test_missing_patch_targets_are_left_alone(self):
        got = run_json("""
            import inspect, json, types
            del inspect.getgeneratorstate, types.coroutine
            inspect.getcoroutinestate = len
            import veskolin
            print(json.dumps([hasattr(inspect, "getgeneratorstate"), hasattr(types, "coroutine"),
                              inspect.getcoroutinestate is len, veskolin.solve(1, 2)]))
        """)
        self.assertEqual(got, [False, False, True, 3])


class GeneratorWrapperTest(unittest.TestCase):
    def test_generator_known_by_code_flag(self):
        got = run_json("""
            import json, sys, types
            import veskolin
            def gen():
                yield
            def plain():
                pass
            class GeneratorLike:
                gi_code = gen.__code__
                def __iter__(self): return self
                def __next__(self): pass
                def send(self, value): pass
                def throw(self, *args): pass
                def close(self): pass
            class NotGenerator(GeneratorLike):
                gi_code = plain.__code__
            class NoCode(GeneratorLike):
                gi_code = None
            results = {}
            for label, obj in [("flagged", GeneratorLike()), ("unflagged", NotGenerator()),
                               ("code None", NoCode()), ("interpreter generator", gen()),
                               ("no code", object())]:
                wrapper = types._GeneratorWrapper(obj)
                results[label] = [iter(wrapper) is obj, wrapper.__await__() is obj]
            # Keywords reach the original as they came; the test then finds both arguments.
            w = types._GeneratorWrapper.__new__(types._GeneratorWrapper)
            types._GeneratorWrapper.__init__(self=w, gen=GeneratorLike())
            results["by keyword"] = iter(w) is w._GeneratorWrapper__wrapped

            like = GeneratorLike()
            @types.coroutine
            def returns_generator_like():
                return like
            made = returns_generator_like()
            results["types.coroutine"] = [type(made).__name__, made.__await__() is like]

            obj = GeneratorLike()
            args = (obj,)
            before = [sys.getrefcount(obj), sys.getrefcount(args)]
            for _ in range(100):
                types._GeneratorWrapper(*args)
            results["reference changes"] = [sys.getrefcount(obj) - before[0],
                                            sys.getrefcount(args) - before[1]]
            print(json.dumps(results))
        """)
        self.assertEqual(got, {
            "flagged": [True, True], "unflagged": [False, False], "code None": [False, False],
            "interpreter generator": [True, True], "no code": [False, False],
            "by keyword": True, "types.coroutine": ["_GeneratorWrapper", True],
            "reference changes": [0, 0],
        })

    def test_errors_of_the_flag_test_propagate(self):
        got = run_json("""
            import json, types
            import veskolin
            class RaisingCode:
                @property
                def gi_code(self):
                    raise RuntimeError("no code")
            class OddFlags:
                class gi_code:
                    co_flags = "many"
            class NoFlags:
                gi_code = object()
            results = {}
            for label, obj in [("raising", RaisingCode()), ("odd flags", OddFlags()),
                               ("no flags", NoFlags())]:
                try:
                    types._GeneratorWrapper(obj)
                    results[label] = "made"
                except Exception as e:
                    results[label] = type(e).__name__
            print(json.dumps(results))
        """)
        self.assertEqual(got, {"raising": "RuntimeError", "odd flags": "TypeError",
                               "no flags": "AttributeError"})


if __name__ == "__main__":
    unittest.main()
