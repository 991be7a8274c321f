"""Action ranking and selection functions and the action network."""
import math

import pytest

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "call, expected",
    [
        (("native_weighted_action_scores", [1.0], [2.0], [NAN], 1.0, 1.0, 1.0), [-INF]),
        (("native_weighted_action_scores", [1.0], [2.0], [NAN], 1.0, 1.0, 0.0), [-INF]),
        (("native_weighted_action_scores", [], [], [], 1.0, 1.0, 1.0), []),
        (("native_top_k_actions", [5, 3, 9], [0.5, 0.5, 0.7], 2), [9, 3]),
        (("native_top_k_actions", [5, 3, 9], [0.5, 0.5, 0.7], 10), [9, 3, 5]),
        (("native_top_k_actions", [5, 3, 9], [0.5, 0.5, 0.7], 0), []),
        (("native_top_k_actions", [], [], 4), []),
        (("native_best_score_action", [4, 7, 2], [1.0, 3.0, 3.0], 5), 2),
        (("native_best_score_action", [4, 7, 2], [1.0, 3.0, 3.0], 0), 7),
        (("native_best_score_action", [4, 7], [NAN, NAN], 1), 4),
        (("native_diverse_escape_actions", [0, 1, 2, 13], [0.9, 0.8, 0.7, 0.6], [0], 2, 2),
         [2, 13]),
        (("native_diverse_escape_actions", [0, 1, 2, 13], [0.9, 0.8, 0.7, 0.6], [0], 2, 1), [1]),
        (("native_diverse_escape_actions", [0, 1], [0.9, 0.8], [0], 2, 3), [1]),
        (("native_diverse_escape_actions", [0, 1], [0.9, 0.8], [0, 1], 2, 3), []),
        (("native_diverse_escape_actions", [], [], [], 2, 3), []),
        (("native_add_puct_prior", [0.0, 0.0], [0.0, 0.0], [0, 1], 4, 1.0), [1.0, 0.5]),
        (("native_add_puct_prior", [0.0, 0.0], [0.0, 0.0], [0, 1], 0, 1.0), [0.0, 0.0]),
        (("native_add_puct_prior", [0.0, 0.0], [0.0, 0.0], [0, 1], 4, 0.0), [0.0, 0.0]),
        (("native_add_puct_prior", [], [], [], 4, 1.0), []),
    ],
)
def test_scoring_results(q, call, expected):
    name, *args = call
    assert getattr(q, name)(*args) == expected


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("native_weighted_action_scores", ([1.0], [], [1.0], 1.0, 1.0, 1.0),
         "base_rewards, prior_logits, and value_logits must have same length"),
        ("native_top_k_actions", ([1, 2], [0.5], 1), "actions and scores must have same length"),
        ("native_best_score_action", ([], [], 0), "actions must not be empty"),
        ("native_best_score_action", ([], [1.0], 0), "actions must not be empty"),
        ("native_best_score_action", ([1], [], 0), "actions and scores must have same length"),
        ("native_diverse_escape_actions", ([1], [], [], 0, 0),
         "actions and scores must have same length"),
        ("native_add_puct_prior", ([0.0], [0.0], [], 1, 1.0),
         "uct_scores, prior_logits, and child_visits must have same length"),
    ],
)
def test_scoring_errors(q, name, args, message):
    with pytest.raises(RuntimeError) as err:
        getattr(q, name)(*args)
    assert str(err.value) == message


def test_nan_scores_rank_last_and_keep_every_action(q):
    actions = list(range(60))
    scores = [NAN if a % 4 == 0 else float(a % 7) for a in actions]
    top = q.native_top_k_actions(actions, scores, 100)
    assert sorted(top) == actions
    assert all(math.isnan(scores[a]) for a in top[-15:])
    escape = q.native_diverse_escape_actions(actions, scores, [], 2, 60)
    assert sorted(escape) == actions


def test_scoring_arguments_by_keyword(q):
    assert q.native_top_k_actions(actions=[1, 2], scores=[0.0, 1.0], top_k=1) == [2]
    assert q.native_best_score_action(actions=[1], scores=[0.0], tie_pick=3) == 1
    with pytest.raises(TypeError):
        q.native_top_k_actions([1], [0.0], -1)
