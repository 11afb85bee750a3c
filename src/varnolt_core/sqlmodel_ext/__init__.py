"""Extensions of SQLModel used by varnolt_core table models."""
