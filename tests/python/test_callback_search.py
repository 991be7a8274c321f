"""Tree search driven by a Python environment through callbacks
(run_mcts_callbacks), and the box-set float-bits key.

BlockEnv is a small honest environment: two boxes fitted to a 2 x 1 x 1
block, held in the module's own ManifoldState; a step's reward is the score
change it makes.  StubEnv scripts the protocol for the rules that need
exact control over rewards and calls.
"""
import math
import types

import numpy as np
import pytest

S = 2
PER_BOX = 6 * S + 1
CP = 1.0
IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
_CUBE = [[float((c >> 2) & 1), float((c >> 1) & 1), float(c & 1)] for c in range(8)]
BLOCK_VERTICES = [[2.0 * x, y, z] for x, y, z in _CUBE]
BLOCK_FACES = [
    [0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
    [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3],
]
# Two boxes, each leaving part of its half of the block uncovered.
START_BOUNDS = [[0.0, 0.0, 0.0, 0.75, 0.75, 0.75], [1.25, 0.25, 0.25, 2.0, 1.0, 1.0]]


def is_recenter(action):
    return action % PER_BOX == PER_BOX - 1


class BlockEnv:
    """Boxes on a block; optional hand-out of the state and state keys."""

    num_action_scale = S

    def __init__(self, q, bounds=START_BOUNDS, stateful=False, keyed=False, max_step=0):
        rotations = [list(IDENTITY) for _ in bounds]
        probe = q.ManifoldState(BLOCK_VERTICES, BLOCK_FACES, bounds, rotations, S, 0.25, 2.0, 0.0)
        self.start_score = probe.score(CP, 1.0)
        self.state = q.ManifoldState(BLOCK_VERTICES, BLOCK_FACES, bounds, rotations, S, 0.25,
                                     2.0, self.start_score)
        self.num_bbox = len(bounds)
        self.max_step = max_step
        self.pen_rate = 1.0
        self.resets, self.steps, self.renders, self.first_actions, self.syncs = 0, [], [], [], []
        self.episode, self.episode_lengths = [], []
        if stateful:
            self._ensure_manifold_stateful_state = lambda: self.state
            self._bridge_sync_axis_deltas = self._sync
        if keyed:
            self._state_cache_key = lambda: self.state.state_key()

    def score(self):
        return self.state.score(CP, 1.0)

    def reset(self):
        self.state.reset_to_initial()
        self.resets += 1
        if self.episode:
            self.first_actions.append(self.episode[0])
            self.episode_lengths.append(len(self.episode))
        self.episode = []

    def step(self, action):
        reward = 0.0 if is_recenter(action) else self.state.apply_axis_action(action, CP, 1.0)
        self.steps.append(action)
        self.episode.append(action)
        done = self.max_step and len(self.episode) >= self.max_step - 1
        return reward, None, int(done)

    def render(self, iteration):
        self.renders.append((iteration, self.score() - self.start_score))

    def ith_bbox_greedy_sample(self, idx):
        best = (-1, -math.inf)
        for action in range(idx * PER_BOX, idx * PER_BOX + 6 * S):
            reward = self.state.score_axis_action_reward(action, CP, 1.0)
            if reward > best[1]:
                best = (action, reward)
        return best

    def greedy_sample(self, flag):
        assert flag is True
        return max((self.ith_bbox_greedy_sample(i) for i in range(self.num_bbox)),
                   key=lambda sample: sample[1])

    def _sync(self, indices, bounds, rotations, score, steps, state_already_current=False):
        # The state already holds the change: only check and count it.
        assert state_already_current is True
        for idx, row, rot in zip(indices, bounds, rotations):
            assert (row, rot) == tuple(self.state.bbox_params(idx))
        assert score == self.state.last_bbox_score()
        self.syncs.append((list(indices), steps))
        self.episode.extend([None] * steps)


class StubEnv:
    """One box (13 actions); step rewards come from `rewards(episode, step, action)`."""

    num_bbox = 1
    num_action_scale = S

    def __init__(self, rewards=lambda e, s, a: 0.0, sample=(-1, -1.0)):
        self._rewards = rewards
        self._sample = sample
        self.calls = []
        self.episodes = 0
        self.step_in_episode = 0

    def reset(self):
        self.calls.append("reset")
        self.episodes += 1
        self.step_in_episode = 0

    def step(self, action):
        self.calls.append(("step", action))
        reward = self._rewards(self.episodes, self.step_in_episode, action)
        self.step_in_episode += 1
        return reward, None, 0

    def render(self, iteration):
        self.calls.append(("render", iteration))

    def ith_bbox_greedy_sample(self, idx):
        self.calls.append(("sample", idx))
        return self._sample

    def count(self, name):
        return sum(1 for c in self.calls if c == name or (isinstance(c, tuple) and c[0] == name))


def opts(**values):
    return types.SimpleNamespace(**values)


# ---- Box-set float-bits key -------------------------------------------------

ZERO = "0" * 16
ONE = "3ff0000000000000"
UNIT_KEY = ("b" + ",".join([ZERO] * 3 + [ONE] * 3) + "r"
            + ",".join([ONE, ZERO, ZERO, ZERO, ONE, ZERO, ZERO, ZERO, ONE]))


@pytest.mark.parametrize(
    "bounds, rotations, expected",
    [
        ([], [], ""),
        ([[0, 0, 0, 1, 1, 1]], [IDENTITY], UNIT_KEY),
        ([[0, 0, 0, 1, 1, 1]] * 2, [IDENTITY] * 2, UNIT_KEY + "|" + UNIT_KEY),
        ([[-0.0, 0, 0, 1, 1, 1]], [IDENTITY], "b8" + "0" * 15 + UNIT_KEY[17:]),
    ],
    ids=["empty", "unit-box", "two-boxes", "negative-zero"],
)
def test_bbox_rot_state_key(q, bounds, rotations, expected):
    key = q.bbox_rot_state_key(bounds, rotations)
    assert key == expected
    assert len(key) == (256 * len(bounds) - 1 if bounds else 0)


@pytest.mark.parametrize(
    "bounds, rotations, message",
    [
        ([[0, 0, 0, 1, 1, 1]] * 2, [IDENTITY], "bounds and rotations must have the same length"),
        ([[0, 0, 0, 1, 1]], [IDENTITY], "bounds rows must have width 6"),
        ([[0, 0, 0, 1, 1, 1]], [IDENTITY[:8]], "rotations rows must have width 9"),
    ],
)
def test_bbox_rot_state_key_refuses_bad_rows(q, bounds, rotations, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        q.bbox_rot_state_key(bounds, rotations)


def test_positional_only_and_default_logits(q):
    with pytest.raises(TypeError):
        q.bbox_rot_state_key(bounds=[], rotations=[])
    with pytest.raises(TypeError):
        q.run_greedy_refine_callbacks(args=opts(), env=StubEnv())
    with pytest.raises(TypeError):
        q.run_mcts_callbacks(opts(), StubEnv(), -1)
    result = q.run_mcts_callbacks(args=opts(), env=StubEnv(), num_iter=1)
    assert result["iterations_run"] == 1.0


# ---- The search on the honest environment ----------------------------------

def check_honest_run(env, result, iterations):
    assert result["iterations_run"] == iterations
    assert env.resets == iterations + 1
    assert result["python_resets"] == iterations + 1
    # The best return (discount 1) is the score gain of the boxes shown at
    # the last render, and each render shows a better set than the one before.
    assert env.renders, "a run that gains must render"
    gains = [gain for _, gain in env.renders]
    assert gains == sorted(gains) and len(set(gains)) == len(gains)
    assert result["best_reward"] == pytest.approx(gains[-1], abs=1e-9)
    assert [i for i, _ in env.renders] == sorted(i for i, _ in env.renders)
    assert 1 <= env.renders[-1][0] <= iterations


def test_search_on_block(q):
    env = BlockEnv(q)
    result = q.run_mcts_callbacks(opts(mcts_quarn_rng=True, seed=3), env, 12)
    check_honest_run(env, result, 12)
    assert result["node_count"] == 13.0  # one expansion per iteration
    assert result["best_reward"] > 0.5
    assert result["mcts_runner_quarn"] == 1.0 and result["quarn_rng_enabled"] == 1.0
    # The environment is left reset.
    assert env.score() == env.start_score


def test_growing_rollouts_add_nodes(q):
    env = BlockEnv(q)
    result = q.run_mcts_callbacks(opts(mcts_quarn_rng=True, grdexp=True), env, 6)
    check_honest_run(env, result, 6)
    assert result["node_count"] > 7.0


@pytest.mark.parametrize("segment", [False, True], ids=["direct-steps", "direct-segments"])
def test_direct_applies_on_the_environment_state(q, segment):
    env = BlockEnv(q, stateful=True, max_step=8 if segment else 0)
    traced = []
    env._trace_action = lambda label, action, reward: traced.append((label, action, reward))
    args = opts(mcts_quarn_rng=True, stateful_unscored_apply=True, max_step=env.max_step,
                mcts_native_axis_rollout_segment=segment, cover_penalty=CP,
                trace_actions_path="trace.jsonl")
    result = q.run_mcts_callbacks(args, env, 8)
    check_honest_run(env, result, 8)
    labels = [label for label, _, _ in traced]
    assert labels.count("manifold_stateful_direct_axis_apply") == result["direct_stateful_axis_applies"]
    assert labels.count("manifold_stateful_direct_segment") == result["direct_stateful_segment_steps"]
    # Only recentering, which this environment cannot do directly, goes
    # through env.step; every other change reaches it as a sync.
    assert all(is_recenter(a) for a in env.steps)
    synced = sum(steps for _, steps in env.syncs)
    assert synced == result["direct_stateful_axis_applies"] + result["direct_stateful_segment_steps"]
    assert result["direct_stateful_axis_applies"] >= 8 - len(env.steps)
    if segment:
        assert result["direct_stateful_segments"] >= 1
        assert 1 <= result["fused_rollout_steps"] <= result["direct_stateful_segment_steps"]
        assert max(env.episode_lengths) <= 7
    else:
        assert result["direct_stateful_segments"] == 0.0


def test_direct_recenter_replaces_the_box(q):
    env = BlockEnv(q, stateful=True)
    asked = []
    # This environment recentres a box onto its own half of the block.
    env._bridge_recenter_bbox_params = lambda idx: (
        asked.append(idx) or ([1.0 * idx, 0.0, 0.0, 1.0 + idx, 1.0, 1.0], list(IDENTITY)))
    logits = [0.0] * 12 + [5.0]  # box 0's recenter action first
    args = opts(mcts_quarn_rng=True, stateful_unscored_apply=True, cover_penalty=CP,
                action_prior_top_k=1, action_prior_weight=1.0)
    result = q.run_mcts_callbacks(args, env, 1, action_prior_logits=logits)
    check_honest_run(env, result, 1)
    assert asked == [0] and env.steps == []
    assert result["direct_stateful_recenter_applies"] == 1.0
    assert env.syncs[0] == ([0], 1)


def test_transposition_table_keeps_its_capacity(q):
    env = BlockEnv(q, keyed=True)
    args = opts(mcts_quarn_rng=True, transposition_table=True, transposition_table_size=3,
                grdexp=True)
    result = q.run_mcts_callbacks(args, env, 6)
    check_honest_run(env, result, 6)
    assert 1.0 <= result["transposition_table_size"] <= 3.0


# ---- Random draws -----------------------------------------------------------

def _recorded_run(q, env_factory, args, n):
    env = env_factory()
    result = q.run_mcts_callbacks(args, env, n)
    return result, env.steps


def test_same_seed_repeats_the_run(q, monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("NumPy's generator must not be used")

    monkeypatch.setattr(np.random, "rand", refuse)
    monkeypatch.setattr(np.random, "randint", refuse)
    args = dict(mcts_quarn_rng=True, pns=True, grdexp=True)
    first = _recorded_run(q, lambda: BlockEnv(q), opts(seed=11, **args), 10)
    again = _recorded_run(q, lambda: BlockEnv(q), opts(seed=11, **args), 10)
    # mcts_quarn_rng_seed wins over seed.
    named = _recorded_run(q, lambda: BlockEnv(q), opts(seed=4, mcts_quarn_rng_seed=11, **args), 10)
    other = _recorded_run(q, lambda: BlockEnv(q), opts(seed=12, **args), 10)
    assert first == again == named
    assert first[1] != other[1]


class DrawRecorder:
    def __init__(self, uniform=0.0, pick=lambda upper: 0):
        self.calls = []
        self._uniform = uniform
        self._pick = pick

    def rand(self, *args, **kwargs):
        self.calls.append(("rand", args, kwargs))
        return self._uniform

    def randint(self, *args, **kwargs):
        self.calls.append(("randint", args, kwargs))
        return np.array([self._pick(args[0])])


@pytest.mark.parametrize(
    "options, pick, per_iteration, first_actions",
    [
        # Uniform choice among the root's untried actions, one integer draw each.
        ({}, lambda upper: 0, lambda i: [("randint", (26 - i,), {"size": 1})], [0, 1, 2]),
        ({}, lambda upper: upper - 1, lambda i: [("randint", (26 - i,), {"size": 1})],
         [25, 24, 23]),
        # With pns: the skip draw (0.99 is above any skip probability), then
        # the weighted choice's uniform draw, which lands on the last action.
        ({"pns": True}, lambda upper: 0, lambda i: [("rand", (), {})] * 2, [25, 24, 23]),
    ],
    ids=["first", "last", "pns"],
)
def test_numpy_draw_sequence(q, monkeypatch, options, pick, per_iteration, first_actions):
    recorder = DrawRecorder(uniform=0.99, pick=pick)
    monkeypatch.setattr(np.random, "rand", recorder.rand)
    monkeypatch.setattr(np.random, "randint", recorder.randint)
    env = BlockEnv(q)
    result = q.run_mcts_callbacks(opts(**options), env, 3)
    assert result["quarn_rng_enabled"] == 0.0
    assert recorder.calls == [c for i in range(3) for c in per_iteration(i)]
    assert env.first_actions == first_actions


def test_numpy_errors_pass_through(q, monkeypatch):
    class Broken(Exception):
        pass

    def broken(*args, **kwargs):
        raise Broken("no draws today")

    monkeypatch.setattr(np.random, "randint", broken)
    with pytest.raises(Broken, match="no draws today"):
        q.run_mcts_callbacks(opts(), StubEnv(), 1)


@pytest.mark.parametrize(
    "options, pick",
    [
        # The uniform choice among the root's untried actions.
        ({}, lambda upper: upper),
        # The choice among the tied best-scored actions.
        ({"action_prior_select": "best", "action_prior_weight": 1.0},
         lambda upper: upper + 10 ** 6),
    ],
    ids=["uniform", "best"],
)
def test_numpy_draw_outside_its_bound_is_refused(q, monkeypatch, options, pick):
    # A replaced numpy.random.randint must not make the search read past a list.
    recorder = DrawRecorder(pick=pick)
    monkeypatch.setattr(np.random, "randint", recorder.randint)
    env = StubEnv()
    with pytest.raises(RuntimeError, match="^randint result is out of range$"):
        q.run_mcts_callbacks(opts(**options), env, 1, action_prior_logits=CHOICE_LOGITS)
    assert env.count("step") == 0


# ---- Loop rules on the scripted environment ---------------------------------

def test_no_iterations_resets_once(q):
    env = StubEnv()
    result = q.run_mcts_callbacks(opts(), env, 0)
    assert env.calls == ["reset"]
    assert (result["iterations_run"], result["node_count"], result["best_reward"]) == (0.0, 1.0, 0.0)
    assert result["python_resets"] == 1.0


@pytest.mark.parametrize(
    "rewards, num_iter, iterations, renders",
    [
        # Never above 0.01: the search gives up after 102 iterations.
        (lambda e, s, a: 0.0, 300, 102, []),
        (lambda e, s, a: 0.005 if e == 1 else 0.0, 300, 102, [1]),
        # A best return at iteration index 2, never beaten: 401 more iterations.
        (lambda e, s, a: 0.5 if e == 3 else 0.0, 1000, 2 + 402, [3]),
        # An equal return is not an improvement.
        (lambda e, s, a: 0.5 if s == 0 else 0.0, 1000, 0 + 402, [1]),
        # num_iter ends it first.
        (lambda e, s, a: 0.0, 7, 7, []),
    ],
    ids=["never-useful", "too-small", "stale-after-best", "equal-is-stale", "num-iter"],
)
def test_stop_rules(q, rewards, num_iter, iterations, renders):
    env = StubEnv(rewards)
    result = q.run_mcts_callbacks(opts(mcts_quarn_rng=True), env, num_iter)
    assert result["iterations_run"] == float(iterations)
    assert env.count("reset") == iterations + 1
    assert [c[1] for c in env.calls if isinstance(c, tuple) and c[0] == "render"] == renders


def test_summary_comes_before_render_unless_skipped(q):
    for skip, expected in [(False, ["summary", ("render", 1)]), (True, [("render", 1)])]:
        env = StubEnv(lambda e, s, a: 1.0 if e == 1 else 0.0)
        env.current_state_summary = lambda env=env: env.calls.append("summary")
        q.run_mcts_callbacks(opts(mcts_quarn_rng=True, skip_summary_metrics=skip), env, 3)
        assert [c for c in env.calls if c == "summary" or c[0] == "render"] == expected


@pytest.mark.parametrize(
    "fast_result, fast, plain",
    [(True, 4, 0), (1, 4, 0), (None, 0, 4), (False, 0, 4)],
)
def test_fast_reset(q, fast_result, fast, plain):
    env = StubEnv()
    env._bridge_reset_for_quarn_mcts = lambda: fast_result
    result = q.run_mcts_callbacks(opts(mcts_quarn_rng=True), env, 3)
    assert (result["quarn_fast_resets"], result["python_resets"]) == (fast, plain)
    assert env.count("reset") == plain


def test_environment_counts_are_copied(q):
    env = StubEnv()
    env._initial_bbox_cache_hits = 7
    result = q.run_mcts_callbacks(opts(), env, 0)
    assert result["initial_bbox_cache_hits"] == 7.0
    assert "initial_bbox_cache_misses" not in result


def test_pruning_keeps_the_best_proposals(q):
    env = StubEnv()
    logits = [0.2, 0.9, 0.9, 0.1, 0.5] + [0.0] * 8
    args = opts(mcts_quarn_rng=True, action_prior_top_k=3, action_prior_weight=1.0)
    result = q.run_mcts_callbacks(args, env, 3, action_prior_logits=logits)
    firsts = [c[1] for c in env.calls if isinstance(c, tuple) and c[0] == "step"]
    assert sorted(firsts) == [1, 2, 4]
    assert result["prior_pruned_nodes"] >= 1.0
    assert result["prior_kept_actions"] >= 3.0


def test_inherited_mask_without_actions_fails(q):
    # Only the recenter action is kept; it is its own opposite, so its child
    # offers nothing and has no children to descend into.
    logits = [0.0] * 12 + [5.0]
    args = opts(mcts_quarn_rng=True, mask_prun=True, action_prior_top_k=1, action_prior_weight=1.0)
    with pytest.raises(RuntimeError, match="^children must not be empty$"):
        q.run_mcts_callbacks(args, StubEnv(), 2, action_prior_logits=logits)


@pytest.mark.parametrize(
    "num_bbox, scale, message",
    [
        (0, 2, "native opposite-action generation failed"),
        (1, 3, "native opposite-action generation failed"),
        (2 ** 62, 2, "env.num_bbox and env.num_action_scale give too many actions"),
        (3, 2 ** 62, "env.num_bbox and env.num_action_scale give too many actions"),
    ],
)
def test_bad_action_space_fails_before_any_reset(q, num_bbox, scale, message):
    env = StubEnv()
    env.num_bbox, env.num_action_scale = num_bbox, scale
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        q.run_mcts_callbacks(opts(), env, 1)
    assert env.calls == []


def test_missing_required_member_fails_before_any_call(q):
    StubEnvNoRender = type("StubEnvNoRender", (), {
        "num_bbox": 1, "num_action_scale": S, "reset": lambda self: self.calls.append("reset"),
        "step": lambda self, a: (0.0,), "calls": []})
    bare = StubEnvNoRender()
    with pytest.raises(AttributeError):
        q.run_mcts_callbacks(opts(), bare, 1)
    assert bare.calls == []


class Refused(Exception):
    pass


@pytest.mark.parametrize(
    "member", ["current_state_summary", "_bridge_reset_for_quarn_mcts", "_trace_action",
               "_initial_bbox_cache_hits"])
@pytest.mark.parametrize("raised, passes", [(Refused, True), (AttributeError, False)],
                         ids=["own-error", "attribute-error"])
def test_optional_member_lookup(q, member, raised, passes):
    # Only an AttributeError while looking an optional member up means the
    # environment lacks it; any other error reaches the caller unchanged.
    error = raised(member)
    env = type("Env", (StubEnv,), {member: _raising(error)})()
    if passes:
        with pytest.raises(Refused) as info:
            q.run_mcts_callbacks(opts(), env, 0)
        assert info.value is error
    else:
        result = q.run_mcts_callbacks(opts(), env, 0)
        assert "initial_bbox_cache_hits" not in result
        assert env.calls == ["reset"]


@pytest.mark.parametrize("member", ["step", "reset", "render", "ith_bbox_greedy_sample"])
def test_callback_errors_pass_through(q, member):
    class Refused(Exception):
        pass

    error = Refused(member)
    env = StubEnv(lambda e, s, a: 1.0)

    def fail(*args):
        raise error

    setattr(env, member, fail)
    with pytest.raises(Refused) as info:
        q.run_mcts_callbacks(opts(mcts_quarn_rng=True), env, 2)
    assert info.value is error


# ---- Rollout paths ------------------------------------------------------------

@pytest.mark.parametrize(
    "max_step, bound, asked, samples",
    [
        (0, True, [0], 0), (5, True, [3], 0), (3, True, [1], 0), (2, True, [], 0),
        (1, True, [], 0),
        # Without a segment method the greedy samples take over, also once
        # the limit is used up.
        (2, False, [], 1), (0, False, [], 1),
    ],
)
def test_segment_rollout_respects_the_step_limit(q, max_step, bound, asked, samples):
    # One selection step precedes the rollout; an exhausted limit ends the
    # rollout instead of asking for an unlimited segment.
    env = StubEnv()
    seen = []
    if bound:
        env._bridge_mcts_greedy_rollout_segment = lambda mask, remaining: (
            seen.append((list(mask), remaining)) or ([], [], None, 0))
    args = opts(mcts_quarn_rng=True, mcts_native_axis_rollout_segment=True, max_step=max_step)
    q.run_mcts_callbacks(args, env, 1)
    assert seen == [([True], r) for r in asked]
    assert env.count("sample") == samples


def test_segment_rewards_count_until_the_first_non_positive(q):
    env = StubEnv()
    env._bridge_mcts_greedy_rollout_segment = lambda mask, remaining: ([3, 4, 5], [0.5, 0.0, 0.2])
    args = opts(mcts_quarn_rng=True, mcts_native_axis_rollout_segment=True)
    result = q.run_mcts_callbacks(args, env, 1)
    assert result["fused_rollout_steps"] == 1.0
    assert result["best_reward"] == 0.5


@pytest.mark.parametrize(
    "samples, applied, expected_reward, expected_steps",
    [
        # Best box wins by strict comparison; the applied reward close to the
        # sampled one is recorded as the sampled one.
        ([(3, 0.3), (16, 0.3)], [0.30000000001], 0.3, [3]),
        ([(3, 0.3), (16, 0.31)], [0.31], 0.31, [16]),
        ([(3, 0.3), (16, 0.1)], [0.31], 0.31, [3]),
        # A best sample without an action ends the rollout.
        ([(-1, 0.3), (16, 0.2)], [], 0.0, []),
        ([(3, -0.1), (16, -0.2)], [], 0.0, []),
    ],
)
def test_greedy_sample_rollout(q, samples, applied, expected_reward, expected_steps):
    class Env(StubEnv):
        num_bbox = 2

    env = Env()
    state = {"round": 0}
    applied_left = list(applied)

    def sample(idx):
        return samples[idx] if state["round"] == 0 else (-1, -1.0)

    def scored(action, expected):
        env.calls.append(("scored", action, expected))
        state["round"] += 1
        return (applied_left.pop(0), 0)

    env.ith_bbox_greedy_sample = sample
    env._bridge_apply_scored_action = scored
    # The expansion step gives nothing, so the return is the rollout's.
    result = q.run_mcts_callbacks(opts(mcts_quarn_rng=True), env, 1)
    assert [c[1] for c in env.calls if c[0] == "scored"] == expected_steps
    assert result["best_reward"] == expected_reward


def test_batch_samples_must_cover_every_box(q):
    env = StubEnv()
    env.num_bbox = 10  # 130 actions: batch sampling is in use
    env._bridge_greedy_samples_for_mask = lambda mask: ([0] * 9, [0.1] * 9)
    with pytest.raises(RuntimeError, match="^bridge batch greedy result length does not match bbox count$"):
        q.run_mcts_callbacks(opts(mcts_quarn_rng=True), env, 1)


def test_fused_step_mask_must_cover_every_box(q):
    env = StubEnv()
    env.num_bbox = 10
    env._bridge_mcts_greedy_rollout_step = lambda mask: (5, 0.2, 0.2, 0, [True] * 3)
    args = opts(mcts_quarn_rng=True, mcts_fused_rollout_step=True)
    with pytest.raises(RuntimeError, match="^fused rollout step mask length does not match bbox count$"):
        q.run_mcts_callbacks(args, env, 1)


def test_rollout_step_outside_the_actions_is_refused(q):
    # A grown tree never records an action id that is not in its space.
    env = StubEnv(sample=(13, 0.5))
    env._bridge_apply_scored_action = lambda action, expected: (expected, 0)
    with pytest.raises(RuntimeError, match="^action is out of range$"):
        q.run_mcts_callbacks(opts(mcts_quarn_rng=True, grdexp=True), env, 1)


# ---- The environment's penalty rate -----------------------------------------

class _RateEnv(StubEnv):
    def __init__(self):
        super().__init__()
        self.rates = []
        env = self

        class State:
            def apply_axis_action_delta(self, action, cover_penalty, pen_rate):
                env.rates.append(pen_rate)
                return (0.25, 0, [0.0] * 6, list(IDENTITY), 0.25)

        self._ensure_manifold_stateful_state = State
        self._bridge_sync_axis_deltas = lambda *a, **k: None


# The first expansion is action 0, an axis action applied directly.
RATE_ARGS = opts(mcts_quarn_rng=True, stateful_unscored_apply=True, action_prior_top_k=1,
                 action_prior_weight=1.0)


def _raising(error):
    def get(self):
        raise error
    return property(get)


@pytest.mark.parametrize(
    "pen_rate, expected",
    [
        (None, 1.0),  # no attribute
        (0.5, 0.5),
        ("steep", 1.0),
        (_raising(ValueError("no rate")), 1.0),
        (_raising(AttributeError("no rate")), 1.0),
    ],
    ids=["absent", "number", "text", "raises", "attribute-error"],
)
def test_pen_rate_falls_back_to_one(q, pen_rate, expected):
    cls = type("Env", (_RateEnv,), {} if pen_rate is None else {"pen_rate": pen_rate})
    env = cls()
    q.run_mcts_callbacks(RATE_ARGS, env, 1, action_prior_logits=[1.0])
    assert env.rates == [expected]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_pen_rate_interrupts_pass_through(q, error):
    cls = type("Env", (_RateEnv,), {"pen_rate": _raising(error("stop"))})
    with pytest.raises(error):
        q.run_mcts_callbacks(RATE_ARGS, cls(), 1, action_prior_logits=[1.0])


# ---- Untried-action choice modes ---------------------------------------------

# Proposal scores of the stub's 13 actions: 2 and 9 tie at the top, then 7, then 0.
CHOICE_LOGITS = [0.5, 0.0, 3.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 3.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "options, draws, action, counters",
    [
        ({}, [("randint", 13)], 12, {}),
        # The last of the tied best actions.
        ({"action_prior_select": "best"}, [("randint", 2)], 9, {}),
        # Only the tied best actions keep any probability.
        ({"action_prior_select": "softmax", "action_prior_select_temperature": 0.0},
         [("rand",)], 9, {}),
        # Another text is the legacy choice.
        ({"action_prior_select": "Best"}, [("randint", 13)], 12, {}),
        # The root keeps 2 and 9 plus the escape actions 7 and 0; the escape
        # draw picks from behind the first two.  The new child (without 1,
        # the opposite of 0) is pruned the same way: 13 + 12 offered, 8 kept.
        ({"action_prior_top_k": 2, "escape_policy": True, "escape_action_top_k": 2,
          "escape_after_no_update": 0, "escape_probability": 3.0},
         [("rand",), ("randint", 2)], 0,
         {"escape_choices": 1.0, "escape_pruned_nodes": 2.0, "escape_kept_actions": 4.0,
          "prior_pruned_nodes": 2.0, "prior_pruned_actions": 17.0, "prior_kept_actions": 8.0}),
        # Without escape the pruned root offers only 2 and 9; so does the
        # child (without 8, the opposite of 9).
        ({"action_prior_top_k": 2}, [("randint", 2)], 9,
         {"escape_choices": 0.0, "escape_pruned_nodes": 0.0, "prior_pruned_nodes": 2.0,
          "prior_pruned_actions": 21.0, "prior_kept_actions": 4.0}),
    ],
    ids=["legacy", "best", "softmax", "other-text", "escape", "top-k"],
)
def test_untried_action_choice(q, monkeypatch, options, draws, action, counters):
    recorder = DrawRecorder(uniform=0.99, pick=lambda upper: upper - 1)
    monkeypatch.setattr(np.random, "rand", recorder.rand)
    monkeypatch.setattr(np.random, "randint", recorder.randint)
    env = StubEnv()
    args = opts(action_prior_weight=1.0, **options)
    result = q.run_mcts_callbacks(args, env, 1, action_prior_logits=CHOICE_LOGITS)
    assert [(c[0],) + c[1] for c in recorder.calls] == draws
    assert [c[1] for c in env.calls if c[0] == "step"] == [action]
    for key, value in counters.items():
        assert result[key] == value, key


def test_prior_term_counts_its_selections(q):
    env = StubEnv(lambda e, s, a: 0.02 * a if s == 0 else 0.0)
    args = opts(mcts_quarn_rng=True, puct_prior_weight=1.0)
    result = q.run_mcts_callbacks(args, env, 20, action_prior_logits=CHOICE_LOGITS)
    # 13 expansions of the root, then one descent through it per iteration.
    assert result["puct_prior_selections"] == 7.0
    assert result["best_reward"] == pytest.approx(0.24)
