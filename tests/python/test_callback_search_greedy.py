"""Greedy refine driven by a Python environment (run_greedy_refine_callbacks)."""
import types

import pytest

from test_callback_search import CP, BlockEnv


def opts(**values):
    return types.SimpleNamespace(**values)


def printed_lines(capsys):
    out = capsys.readouterr().out
    return out.splitlines()


def test_refine_on_block(q, capsys):
    env = BlockEnv(q)
    rewards, count = q.run_greedy_refine_callbacks(opts(), env)
    assert count == len(rewards) == len(env.steps) > 0
    assert all(r > 0 for r in rewards)
    # The rewards add up to the score change, and the environment keeps the
    # refined boxes (one reset, at the start).
    assert sum(rewards) == pytest.approx(env.score() - env.start_score, abs=1e-9)
    assert env.resets == 1
    assert printed_lines(capsys) == [f"{a} {r}" for a, r in zip(env.steps, rewards)]
    # Nothing improves any more.
    assert env.greedy_sample(True)[1] <= 0


def test_print_off_is_silent(q, capsys):
    rewards, count = q.run_greedy_refine_callbacks(opts(print_off=True), BlockEnv(q))
    assert count > 0
    assert capsys.readouterr().out == ""


class ScriptEnv:
    """Scripted samples, segments and applies; records every call."""

    def __init__(self, samples=(), segments=None, max_step=0, step_done=0):
        self.samples = list(samples)
        self.calls = []
        self.max_step = max_step
        self.step_done = step_done
        if segments is not None:
            self._segments = list(segments)
            self._bridge_axis_refine_segment = self._segment

    def reset(self):
        self.calls.append("reset")

    def greedy_sample(self, flag):
        self.calls.append("sample")
        return self.samples.pop(0) if self.samples else (0, 0.0)

    def step(self, action):
        self.calls.append(("step", action))
        return 0.25, None, self.step_done

    def _segment(self, remaining):
        self.calls.append(("segment", remaining))
        return self._segments.pop(0) if self._segments else None


@pytest.mark.parametrize(
    "env_args, rewards, calls, lines",
    [
        # Nothing improves: one reset, nothing applied.
        (dict(samples=[(0, 0.0)]), [], ["reset", "sample"], []),
        # Step limit 0 or 1: no segment is asked for.
        (dict(samples=[(4, 0.3)], segments=[], max_step=1), [0.25],
         ["reset", "sample", ("step", 4), "sample"], ["4 0.25"]),
        # Segments of any sign are taken; an empty one falls through to a sample.
        (dict(segments=[([0.2, -0.1], [3, 9], 0), ([], [], 0)], max_step=10), [0.2, -0.1],
         ["reset", ("segment", 9), ("segment", 7), "sample"], ["3 0.2", "9 -0.1"]),
        # A segment that ends the episode ends the call.
        (dict(segments=[([0.5], [2], 1)], max_step=10), [0.5],
         ["reset", ("segment", 9)], ["2 0.5"]),
        # A reward without its action prints None.
        (dict(segments=[([0.5, 0.25], [2], 1)], max_step=10), [0.5, 0.25],
         ["reset", ("segment", 9)], ["2 0.5", "None 0.25"]),
        # After max_step - 1 steps no segment is asked for.
        (dict(segments=[([0.1] * 9, list(range(9)), 0)], max_step=10), [0.1] * 9,
         ["reset", ("segment", 9), "sample"], [f"{i} 0.1" for i in range(9)]),
        # env.step ends the episode through its third item.
        (dict(samples=[(1, 0.3), (2, 0.3)], step_done=1), [0.25],
         ["reset", "sample", ("step", 1)], ["1 0.25"]),
    ],
    ids=["no-gain", "limit-1", "segments", "segment-done", "short-actions", "limit-used",
         "step-done"],
)
def test_refine_protocol(q, capsys, env_args, rewards, calls, lines):
    env = ScriptEnv(**env_args)
    assert q.run_greedy_refine_callbacks(opts(), env) == (rewards, len(rewards))
    assert env.calls == calls
    assert printed_lines(capsys) == lines


def test_apply_order_scored_then_cached_then_step(q):
    env = ScriptEnv(samples=[(5, 0.4), (6, 0.4), (7, 0.4)])
    env._bridge_apply_scored_action = lambda a, r: (
        env.calls.append(("scored", a, r)) or ((0.4, 0) if a == 5 else None))
    env._bridge_apply_cached_action = lambda a: (
        env.calls.append(("cached", a)) or ((0.3, 0) if a == 6 else None))
    rewards, _ = q.run_greedy_refine_callbacks(opts(print_off=True), env)
    assert rewards == [0.4, 0.3, 0.25]
    assert [c for c in env.calls if c not in ("reset", "sample")] == [
        ("scored", 5, 0.4), ("scored", 6, 0.4), ("cached", 6), ("scored", 7, 0.4),
        ("cached", 7), ("step", 7)]


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda env: setattr(env, "samples", [(-1, 0.0)]), RuntimeError),  # negative action
        (lambda env: setattr(env, "samples", [None]), TypeError),
        (lambda env: setattr(env, "samples", [(1,)]), IndexError),
        (lambda env: setattr(env, "step", lambda a: (0.25, None)), IndexError),  # no done item
    ],
    ids=["negative-action", "not-a-sequence", "short-sample", "short-step"],
)
def test_bad_results_fail(q, change, error):
    env = ScriptEnv(samples=[(1, 0.3)])
    change(env)
    with pytest.raises(error):
        q.run_greedy_refine_callbacks(opts(print_off=True), env)


def test_missing_member_fails_before_any_call(q):
    calls = []
    bare = type("Bare", (), {"reset": lambda self: calls.append("reset"),
                             "step": lambda self, a: (0.25, None, 0)})()
    with pytest.raises(AttributeError):
        q.run_greedy_refine_callbacks(opts(), bare)
    assert calls == []


@pytest.mark.parametrize("member", ["_bridge_axis_refine_segment", "_bridge_apply_scored_action",
                                    "_bridge_apply_cached_action"])
def test_optional_member_lookup_errors_pass_through(q, member):
    class Refused(Exception):
        pass

    error = Refused(member)

    def refuse(self):
        raise error

    env = type("Env", (ScriptEnv,), {member: property(refuse)})(samples=[(1, 0.3)])
    with pytest.raises(Refused) as info:
        q.run_greedy_refine_callbacks(opts(), env)
    assert info.value is error
    assert env.calls == []


def test_callback_errors_pass_through(q):
    class Refused(Exception):
        pass

    error = Refused("no step")
    env = ScriptEnv(samples=[(1, 0.3)])

    def step(action):
        raise error

    env.step = step
    with pytest.raises(Refused) as info:
        q.run_greedy_refine_callbacks(opts(), env)
    assert info.value is error
    assert env.calls == ["reset", "sample"]
