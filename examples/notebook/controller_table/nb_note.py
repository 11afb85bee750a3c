"""Create, read, update, delete and query routes of ``nb_note`` under "/v1/nb_note"."""

from notebook import get_engine_name, get_schema_name
from notebook.entity_table.nb_note import NbNote, NbNoteCreate, NbNoteResponse, NbNoteUpdate
from varnolt_core.controller.table_controller import AuthController

NbNote_Router = AuthController.create(
    db_config_name=get_engine_name(),
    schema_name=get_schema_name(),
    table_name="nb_note",
    model_class=NbNote,
    create_schema=NbNoteCreate,
    update_schema=NbNoteUpdate,
    response_schema=NbNoteResponse,
)
